// The plugin's hooks as Claude Code runs them, from process start to exit: the built tolv run as
// `tolv hook EVENT` with the event's JSON on standard input, over a memory store holding the
// sections of bench/recall_judged/corpus (stored as tolv-seed stores them) and `--distractors`
// generated memories after them. Prints:
//   - injected recall@3: the judged questions as prompts (UserPromptSubmit), the share of each
//     question's judged sections among the memories the hook puts before the assistant, averaged,
//     and the share of questions with at least one of them;
//   - the share of the off-topic prompts of bench/hooks_offtopic.json with nothing injected;
//   - the characters a prompt adds (median and p95 over the judged and off-topic prompts);
//   - hook latency p50 and p99 of UserPromptSubmit and SessionStart, on the database file
//     directly and over HTTP to a running service.
//
//   node bench/hooks_bench.mjs --tolv build/bin/tolv --binary build/bin/tolv-memory-service
//                              [--distractors 100000] [--rounds 3]
// Runs on Node 22. Talks to 127.0.0.1 only.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { makeTempDir, startService } from "../tests/mcp/service.mjs";
import { generateMemories } from "./recall_corpus.mjs";
import { memoryText, sectionsOf } from "./recall_sections.mjs";

const { values: options } = parseArgs({
  options: {
    tolv: { type: "string" },
    binary: { type: "string" },
    distractors: { type: "string", default: "0" },
    rounds: { type: "string", default: "3" },
    show: { type: "boolean", default: false },
    floor: { type: "string" },  // the relevance floor (min_coverage) to measure with
    quality: { type: "boolean", default: false },  // quality only, no latency rounds
  },
});
if (options.binary) process.env.TOLV_MEMORY_SERVICE_BINARY = options.binary;
const here = path.dirname(fileURLToPath(import.meta.url));
const tolv = options.tolv ?? path.resolve(here, "../build/bin/tolv");
const judged = path.join(here, "recall_judged");

const sections = [];
for (const project of fs.readdirSync(path.join(judged, "corpus")).sort()) {
  for (const file of fs.readdirSync(path.join(judged, "corpus", project)).sort()) {
    const text = fs.readFileSync(path.join(judged, "corpus", project, file), "utf8");
    const source = /^claude/i.test(file) ? "claude-md" : "project-doc";
    for (const section of sectionsOf(text, file)) {
      const name = file.replace(/\.md$/i, "");
      const tags = [`source:${source}`, `project:${project}`];
      if (name !== "CLAUDE" && name !== "MEMORY") tags.push(name.replaceAll(/[-_]/g, " "));
      sections.push({ key: `${project}/${file}#${section.heading}`, project,
                      memory: { content: memoryText(section), type: /^claude/i.test(file) ? "convention" : "observation",
                                tags, project, confidence: 0.8 } });
    }
  }
}
const questions = JSON.parse(fs.readFileSync(path.join(judged, "questions.json"), "utf8"));
const offTopic = JSON.parse(fs.readFileSync(path.join(here, "hooks_offtopic.json"), "utf8"));

async function post(service, route, body, type = "application/json") {
  const response = await fetch(`${service.url}/api/v1/mcp${route}`, {
    method: "POST",
    headers: { "Content-Type": type, Authorization: `Bearer ${service.key}` },
    body,
  });
  const answer = await response.json();
  if (!answer.success) throw new Error(`${route}: ${JSON.stringify(answer)}`);
  return answer;
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

const home = makeTempDir("tolv-hooks-bench-");
const db = path.join(home.dir, "memories.db");
const service = await startService({ dbPath: db });
try {
  const keyOf = new Map();
  for (const s of sections) {
    const answer = await post(service, "/tools/call",
                              JSON.stringify({ server: "dunmere-agent", tool: "tolv_remember", arguments: s.memory }));
    keyOf.set(answer.id, s.key);
  }
  const count = Number(options.distractors);
  const generated = count > 0 ? generateMemories(count) : [];
  for (let start = 0; start < count; start += 2000) {
    const lines = generated.slice(start, start + 2000).map((m) => JSON.stringify({ server: "bench", ...m }));
    await post(service, "/import", lines.join("\n"), "application/x-ndjson");
  }
  const keyFile = path.join(home.dir, "key");
  fs.writeFileSync(keyFile, `${service.key}\n`, { mode: 0o600 });
  const floor = options.floor ? { TOLV_MIN_COVERAGE: options.floor } : {};
  const modes = {
    file: { HOME: home.dir, TOLV_DB: db, PATH: process.env.PATH, ...floor },
    http: { HOME: home.dir, TOLV_URL: service.url, TOLV_KEY_FILE: keyFile, PATH: process.env.PATH, ...floor },
  };
  const hook = (mode, event, input) => {
    const started = process.hrtime.bigint();
    const run = spawnSync(tolv, ["hook", event], { input: JSON.stringify({ hook_event_name: event, ...input }),
                                                   env: modes[mode], encoding: "utf8" });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const context = run.stdout ? JSON.parse(run.stdout).hookSpecificOutput.additionalContext : "";
    return { ms, context };
  };
  const injectedIds = (context) => [...context.matchAll(/^memory:\/\/(\d+) /gm)].map((m) => Number(m[1]));

  // Quality, over the file directly (the same answers over HTTP).
  let recall = 0;
  let anyHit = 0;
  const chars = [];
  for (const q of questions) {
    const project = q.relevant[0].split("/")[0];
    const { context } = hook("file", "UserPromptSubmit", { cwd: `/work/${project}`, prompt: q.q });
    chars.push(context.length);
    const keys = injectedIds(context).map((id) => keyOf.get(id));
    const wanted = new Set(q.relevant);
    const found = new Set(keys.filter((k) => wanted.has(k)));
    recall += found.size / Math.min(3, wanted.size);
    if (found.size > 0) ++anyHit;
    else if (options.show) console.log(`missed: ${q.q} -> ${keys.join(" | ") || "(nothing)"}`);
  }
  let empty = 0;
  for (const prompt of offTopic) {
    const { context } = hook("file", "UserPromptSubmit", { cwd: "/work/invoiceshelf", prompt });
    chars.push(context.length);
    if (context === "") ++empty;
    else if (options.show) console.log(`off-topic injected: ${prompt} -> ${injectedIds(context).map((id) => keyOf.get(id) ?? id).join(" | ")}`);
  }
  console.log(`memories: ${sections.length} judged sections + ${count} generated`);
  console.log(`injected recall@3 (judged questions as prompts): ${(recall / questions.length).toFixed(3)}; ` +
              `questions with a judged section injected: ${(anyHit / questions.length).toFixed(3)}`);
  console.log(`off-topic prompts with nothing injected: ${empty}/${offTopic.length} = ${(empty / offTopic.length).toFixed(3)}`);
  console.log(`characters added per prompt: median ${quantile(chars, 0.5)}, p95 ${quantile(chars, 0.95)}`);

  // Latency: every judged and off-topic prompt, `rounds` times, in each mode; SessionStart of each project.
  const rounds = options.quality ? 0 : Number(options.rounds);
  for (const mode of rounds > 0 ? ["file", "http"] : []) {
    const prompt = [];
    const start = [];
    for (let r = 0; r < rounds; ++r) {
      for (const q of [...questions.map((x) => x.q), ...offTopic]) {
        prompt.push(hook(mode, "UserPromptSubmit", { cwd: "/work/invoiceshelf", prompt: q }).ms);
      }
      for (const project of ["invoiceshelf", "lyrebird", "read-frog", "wallet", "zero-agent"]) {
        start.push(hook(mode, "SessionStart", { cwd: `/work/${project}`, source: "startup" }).ms);
      }
    }
    console.log(`${mode === "file" ? "database file" : "HTTP"}: UserPromptSubmit p50 ${quantile(prompt, 0.5).toFixed(1)} ms, ` +
                `p99 ${quantile(prompt, 0.99).toFixed(1)} ms (${prompt.length} runs); SessionStart p50 ` +
                `${quantile(start, 0.5).toFixed(1)} ms, p99 ${quantile(start, 0.99).toFixed(1)} ms (${start.length} runs)`);
  }
} finally {
  await service.stop();
  home.remove();
}
