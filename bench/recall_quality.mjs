// Recall quality and latency on a judged set: the sections of public CLAUDE.md, README, CONTRIBUTING and
// architecture files in bench/recall_judged/corpus/<project>/ (split as tolv-seed splits them,
// bench/recall_sections.mjs), remembered through tolv_remember as tolv-seed would, and the
// questions of bench/recall_judged/questions.json (asked with the words of their sections) and
// questions_meaning.json (asked in other words, or in another language than their sections),
// with the sections judged relevant to each. Prints nDCG@10, recall@5 and MRR of tolv_recall
// (by words and by meaning, fused), of the search by words alone and by meaning alone (REST's
// by=words and by=meaning) beside plain SQLite FTS5 bm25() over the same texts (words OR-ed, no
// bound), and bm25() with the heading line weighted 3 times, for each kind of question, in one
// run; then the same with --distractors generated memories stored after the sections (so that
// the sections are the oldest, as memory files are imported first): memory-like Markdown
// sections (recall_corpus.mjs: generateSections) whose words come from the judged set's own, so
// that the questions' common words are common among them too (--kind short: the one-line notes
// of generateMemories instead). With distractors it also times the questions over HTTP, one
// client and 16 at once (p50, p99), and it tells the relevance of the best hits of the judged
// questions from that of off-topic prompts'.
//
//   node bench/recall_quality.mjs [--binary PATH] [--distractors 100000] [--kind sections|short]
//                                 [--concurrency 16]
//                                 [--model NAME|none]  (the sentence model; default: the
//                                                   service's default)
//                                 [--reranker NAME]    (and a cross-encoder)
//                                 [--db URI,URI]   (two empty PostgreSQL databases, one a pass:
//                                                   the same measure on the PostgreSQL store)
//                                 [--embedding-threads N]  (the service's; default every core but one)
//                                 [--lists FILE]   (write each question's list by words, as the
//                                                   first page's fusion reads it, and by meaning,
//                                                   with their relevances: to weigh other fusions
//                                                   without embedding the memories again)
// Runs on Node 22 (node:sqlite). Talks to 127.0.0.1 only.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { DatabaseSync } from "node:sqlite";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { makeTempDir, startService } from "../tests/mcp/service.mjs";
import { generateMemories, generateSections, vocabularyOf } from "./recall_corpus.mjs";
import { memoryText, sectionsOf } from "./recall_sections.mjs";
import { openSession } from "./recall_session.mjs";

const { values: options } = parseArgs({
  options: {
    binary: { type: "string" },
    distractors: { type: "string", default: "100000" },
    kind: { type: "string", default: "sections" },
    concurrency: { type: "string", default: "16" },
    show: { type: "boolean", default: false },  // print each losing question's rankings
    "distractors-only": { type: "boolean", default: false },  // leave out the pass without distractors
    db: { type: "string" },
    model: { type: "string", default: "default" },
    reranker: { type: "string" },
    "embedding-threads": { type: "string" },
    lists: { type: "string" },
  },
});
if (options.binary) process.env.TOLV_MEMORY_SERVICE_BINARY = options.binary;
const here = path.dirname(fileURLToPath(import.meta.url));
const judged = path.join(here, "recall_judged");

// The judged sections, keyed "project/file#heading" (sections of one file with the same heading
// share the key, and are judged together).
const sections = [];
for (const project of fs.readdirSync(path.join(judged, "corpus")).sort()) {
  for (const file of fs.readdirSync(path.join(judged, "corpus", project)).sort()) {
    const text = fs.readFileSync(path.join(judged, "corpus", project, file), "utf8");
    const source = /^claude/i.test(file) ? "claude-md" : "project-doc";
    for (const section of sectionsOf(text, file)) {
      const name = file.replace(/\.md$/i, "");
      const tags = [`source:${source}`, `project:${project}`];
      if (name !== "CLAUDE" && name !== "MEMORY") tags.push(name.replaceAll(/[-_]/g, " "));
      sections.push({
        key: `${project}/${file}#${section.heading}`,
        heading: section.heading,
        body: section.content,
        memory: { content: memoryText(section), type: "observation", tags, project, confidence: 0.8 },
      });
    }
  }
}
const questions = [
  ...JSON.parse(fs.readFileSync(path.join(judged, "questions.json"), "utf8")).map((q) => ({ kind: "words", ...q })),
  ...JSON.parse(fs.readFileSync(path.join(judged, "questions_meaning.json"), "utf8")),
];
const kinds = ["words", "paraphrase", "cross-language"];
// Prompts about something else entirely, as a prompt hook would see them: min_score's floor
// should leave these with nothing while the judged questions keep their answers.
const offTopic = JSON.parse(fs.readFileSync(path.join(judged, "off_topic.json"), "utf8"));
const keys = new Set(sections.map((s) => s.key));
for (const q of questions) {
  for (const key of q.relevant) if (!keys.has(key)) throw new Error(`judged section not in the corpus: ${key}`);
}

// Binary relevance: nDCG@10, recall@5 and the reciprocal rank of the first relevant result.
function scoreRanking(ranked, relevant) {
  const wanted = new Set(relevant);
  const seen = new Set();
  let dcg = 0;
  let firstRank = 0;
  let inFive = 0;
  ranked.slice(0, 10).forEach((key, i) => {
    if (!wanted.has(key) || seen.has(key)) return;
    seen.add(key);
    dcg += 1 / Math.log2(i + 2);
    if (firstRank === 0) firstRank = i + 1;
    if (i < 5) ++inFive;
  });
  let ideal = 0;
  for (let i = 0; i < Math.min(10, wanted.size); ++i) ideal += 1 / Math.log2(i + 2);
  return { ndcg: dcg / ideal, recall5: inFive / wanted.size, mrr: firstRank ? 1 / firstRank : 0 };
}

function mean(rows) {
  const out = { ndcg: 0, recall5: 0, mrr: 0 };
  for (const r of rows) for (const k of Object.keys(out)) out[k] += r[k] / rows.length;
  return out;
}

// The same stop words the service leaves out of a query (service/store/query_words.cpp).
const kStopWords = new Set(("a an and are as at be been but by can did do does for from had has have how i if in into is it its me my of on" +
  " or our so than that the their them then there these they this those to us was we were what when where which who why with you").split(" "));

// Plain FTS5: every word of the query (runs of letters and digits) quoted and OR-ed.
function plainMatch(query) {
  const words = [...new Set(query.split(/[^\p{L}\p{N}]+/u).filter((w) => w !== ""))];
  const kept = words.filter((w) => !kStopWords.has(w.toLowerCase()));
  return (kept.length > 0 ? kept : words).map((w) => `"${w}"`).join(" OR ");
}

// Both baselines over one set of texts: [{key, heading, body, content}].
function plainBaselines(texts) {
  const db = new DatabaseSync(":memory:");
  db.exec("CREATE VIRTUAL TABLE one USING fts5(content, tokenize='porter unicode61 remove_diacritics 2')");
  db.exec("CREATE VIRTUAL TABLE two USING fts5(heading, body, tokenize='porter unicode61 remove_diacritics 2')");
  const insertOne = db.prepare("INSERT INTO one(rowid, content) VALUES (?, ?)");
  const insertTwo = db.prepare("INSERT INTO two(rowid, heading, body) VALUES (?, ?, ?)");
  db.exec("BEGIN");
  texts.forEach((t, i) => {
    insertOne.run(i + 1, t.content);
    insertTwo.run(i + 1, t.heading, t.body);
  });
  db.exec("COMMIT");
  const one = db.prepare("SELECT rowid FROM one WHERE one MATCH ? ORDER BY bm25(one) LIMIT 10");
  const two = db.prepare("SELECT rowid FROM two WHERE two MATCH ? ORDER BY bm25(two, 3.0, 1.0) LIMIT 10");
  const run = (statement) => (query) => {
    const match = plainMatch(query);
    if (match === "") return [];
    return statement.all(match).map((row) => texts[row.rowid - 1].key);
  };
  return { plain: run(one), heading3: run(two), close: () => db.close() };
}

async function rememberAll(session, memories, concurrency) {
  const ids = new Array(memories.length);
  let next = 0;
  const worker = async () => {
    while (next < memories.length) {
      const i = next++;
      ids[i] = (await session.call("tolv_remember", memories[i])).id;
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  return ids;
}

// GET of the service's REST API on a kept-alive connection; the JSON answer.
const restAgent = new http.Agent({ keepAlive: true, maxSockets: 4 });
function rest(service, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port: service.port, path: `/api/v1/mcp${pathAndQuery}`, agent: restAgent,
        headers: { Authorization: `Bearer ${service.key}` } },
      (response) => {
        const chunks = [];
        response.on("data", (c) => chunks.push(c));
        response.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          if (response.statusCode !== 200) return reject(new Error(`HTTP ${response.statusCode}: ${text}`));
          resolve(JSON.parse(text));
        });
      });
    request.on("error", reject);
    request.end();
  });
}

// Waits until every memory has its vector (GET /stats says so), printing how far it is; false
// when the service runs without a model (or its model could not be read within two minutes).
async function waitForVectors(service, wanted) {
  const started = Date.now();
  let said = Date.now();
  for (;;) {
    const stats = await rest(service, "/stats");
    const meaning = stats.meaning;
    if (!meaning) {
      if (!wanted || Date.now() - started > 120000) return false;
    } else if (meaning.complete && meaning.vectors >= stats.total) {
      console.log(`  vectors of ${stats.total} memories in ${((Date.now() - started) / 1000).toFixed(0)} s (${meaning.model})`);
      return true;
    } else if (Date.now() - said > 30000) {
      said = Date.now();
      console.log(`  embedding: ${meaning.vectors} of ${stats.total}`);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// The judged questions over HTTP, each 8 times: one after another on one client, then from 16
// clients at once; p50 and p99 of each, in ms.
async function timeQuestions(service, session) {
  const asked = Array.from({ length: 8 }, () => questions.map((q) => q.q)).flat();
  for (const q of questions) await session.call("tolv_recall", { query: q.q, limit: 10 });  // warm
  const one = [];
  for (const query of asked) {
    const started = process.hrtime.bigint();
    await session.call("tolv_recall", { query, limit: 10 });
    one.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  const clients = await Promise.all(Array.from({ length: 16 }, () => openSession(service, 1)));
  const many = [];
  let next = 0;
  await Promise.all(clients.map(async (client) => {
    while (next < asked.length) {
      const query = asked[next++];
      const started = process.hrtime.bigint();
      await client.call("tolv_recall", { query, limit: 10 });
      many.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
  }));
  for (const client of clients) client.close();
  one.sort((a, b) => a - b);
  many.sort((a, b) => a - b);
  return { p50: percentile(one, 50), p99: percentile(one, 99), p50at16: percentile(many, 50), p99at16: percentile(many, 99) };
}

// How well a floor on the best hit's relevance tells the judged questions from the off-topic
// prompts: the floor that keeps the most questions while leaving every off-topic prompt out,
// and at the floor 0.3 the share of each kept.
function separation(on, off) {
  const sortedOn = [...on].sort((a, b) => a - b);
  const sortedOff = [...off].sort((a, b) => a - b);
  const maxOff = sortedOff.at(-1) ?? 0;
  const kept = (list, floor) => list.filter((x) => x >= floor).length / list.length;
  return {
    onP10: percentile(sortedOn, 10), onMedian: percentile(sortedOn, 50), offMedian: percentile(sortedOff, 50), offMax: maxOff,
    floorAboveEveryOffTopic: maxOff + 0.001, questionsKeptThere: kept(on, maxOff + 0.001),
    at03: { questions: kept(on, 0.3), offTopic: kept(off, 0.3) },
  };
}

const fmt = (m) => `| ${m.ndcg.toFixed(3)} | ${m.recall5.toFixed(3)} | ${m.mrr.toFixed(3)} |`;

const databases = options.db ? options.db.split(",") : null;

async function measure(distractorCount, pass) {
  const temp = makeTempDir("tolv-recall-quality-");
  const modelArgs = options.model === "none" ? [] : ["--embedding-model", options.model];
  if (options.reranker) modelArgs.push("--reranker", options.reranker);
  if (options["embedding-threads"] && options.model !== "none") modelArgs.push("--embedding-threads", options["embedding-threads"]);
  const service = databases
    ? await startService({ dbPath: databases[pass], extraArgs: modelArgs, timeoutMs: 120000 })
    : await startService({ dbPath: path.join(temp.dir, "judged.db"), extraArgs: ["--sync", "normal", ...modelArgs],
                           timeoutMs: 120000 });
  try {
    let session = await openSession(service, Number(options.concurrency));
    const keyOfId = new Map();
    const ids = await rememberAll(session, sections.map((s) => s.memory), 1);  // in file order, oldest first
    ids.forEach((id, i) => keyOfId.set(id, sections[i].key));
    const vocabulary = vocabularyOf([...sections.map((s) => s.memory.content),
                                     ...questions.filter((q) => q.kind === "words").map((q) => q.q)]);
    const distractors = distractorCount <= 0 ? [] : options.kind === "short" ? generateMemories(distractorCount, 99)
                                                                              : generateSections(distractorCount, 99, vocabulary);
    if (distractors.length > 0) await rememberAll(session, distractors, Number(options.concurrency));
    const byMeaning = await waitForVectors(service, options.model !== "none");
    const texts = sections.map((s) => ({ key: s.key, heading: s.heading, body: s.body, content: s.memory.content }));
    for (const d of distractors) {
      const newline = d.content.indexOf("\n");
      texts.push({ key: null, heading: newline > 0 ? d.content.slice(0, newline) : "", body: d.content, content: d.content });
    }
    const baselines = plainBaselines(texts);
    // Indexing a million texts for the baselines outlasts the service's keep-alive: the questions
    // go over connections of their own.
    session.close();
    session = await openSession(service, Number(options.concurrency));
    const methods = ["tolv", "words", "meaning", "plain", "heading3"];
    const rows = Object.fromEntries(kinds.map((k) => [k, Object.fromEntries(methods.map((m) => [m, []]))]));
    const losses = [];
    const searched = async (q, by) => {
      const found = await rest(service, `/memories?q=${encodeURIComponent(q.q)}&limit=10&by=${by}`);
      return found.memories.map((r) => keyOfId.get(r.id) ?? null);
    };
    // A hit of a dumped list: its id, its judged key (null for a generated memory).
    const listed = (r) => ({ id: r.id, key: keyOfId.get(r.id) ?? null, relevance: r.relevance, similarity: r.similarity });
    const lists = [];
    for (const q of questions) {
      const found = await session.call("tolv_recall", { query: q.q, limit: 10 });
      const ranked = found.results.map((r) => keyOfId.get(r.id) ?? null);
      if (options.lists) {
        const list = async (by, limit) =>
          (await rest(service, `/memories?q=${encodeURIComponent(q.q)}&limit=${limit}&by=${by}`)).memories.map(listed);
        lists.push({ q: q.q, kind: q.kind, relevant: q.relevant, fused: found.results.map((r) => r.id),
                     words: await list("words", 10), meaning: await list("meaning", 30) });
      }
      const tolv = scoreRanking(ranked, q.relevant);
      const words = scoreRanking(await searched(q, "words"), q.relevant);
      const plain = scoreRanking(baselines.plain(q.q), q.relevant);
      const row = rows[q.kind];
      row.tolv.push(tolv);
      row.words.push(words);
      row.meaning.push(byMeaning ? scoreRanking(await searched(q, "meaning"), q.relevant) : { ndcg: 0, recall5: 0, mrr: 0 });
      row.plain.push(plain);
      row.heading3.push(scoreRanking(baselines.heading3(q.q), q.relevant));
      if (tolv.ndcg + 1e-9 < Math.max(plain.ndcg, words.ndcg)) {
        losses.push(`${q.q} (${tolv.ndcg.toFixed(2)} < ${Math.max(plain.ndcg, words.ndcg).toFixed(2)})`);
        if (options.show) {
          console.log(`\n${q.q}\n  relevant: ${q.relevant.join(" | ")}`);
          found.results.slice(0, 6).forEach((r, i) => console.log(`  tolv ${i + 1}: ${keyOfId.get(r.id) ?? "(generated)"} ${r.found_by} ${r.relevance}`));
          (await searched(q, "words")).slice(0, 6).forEach((k, i) => console.log(`  words ${i + 1}: ${k ?? "(generated)"}`));
        }
      }
    }
    baselines.close();
    const latency = distractors.length > 0 ? await timeQuestions(service, session) : null;
    // The relevance of the best hit of each judged question (and whether it is a judged one),
    // and of each off-topic prompt (0 when nothing matched).
    const best = async (query) => (await session.call("tolv_recall", { query, limit: 1 })).results[0]?.relevance ?? 0;
    const onTopic = [];
    for (const q of questions) onTopic.push(await best(q.q));
    const offScores = [];
    for (const q of offTopic) offScores.push(await best(q));
    session.close();
    const out = { losses, latency, floor: separation(onTopic, offScores), lists };
    for (const kind of [...kinds, "all"]) {
      out[kind] = {};
      for (const m of methods) {
        out[kind][m] = mean(kind === "all" ? kinds.flatMap((k) => rows[k][m]) : rows[kind][m]);
      }
    }
    return out;
  } finally {
    await service.stop();
    temp.remove();
  }
}

console.log(`${databases ? "PostgreSQL" : "SQLite"} store; judged set: ${questions.length} questions (${kinds.map((k) => `${questions.filter((q) => q.kind === k).length} ${k}`).join(", ")}) over ${sections.length} sections of ${new Set(sections.map((s) => s.memory.project)).size} public repositories; sentence model ${options.model}`);
const report = {};
const passes = options["distractors-only"] ? [Number(options.distractors)] : [0, Number(options.distractors)];
for (const [pass, distractors] of passes.entries()) {
  const m = await measure(distractors, pass);
  if (options.lists) {
    const file = options.lists.replace(/(\.json)?$/, `-${distractors}.json`);
    fs.writeFileSync(file, JSON.stringify(m.lists));
  }
  delete m.lists;
  report[distractors] = m;
  console.log(`\nwith ${distractors} generated memories stored after the sections (nDCG@10 | recall@5 | MRR):`);
  console.log(`| method, same stored texts | ${[...kinds, "all"].map((k) => `${k} nDCG@10 | R@5 | MRR`).join(" | ")} |`);
  console.log(`|---|${[...kinds, "all"].map(() => "---|---|---").join("|")}|`);
  const line = (name, method) =>
    console.log(`| ${name} | ${[...kinds, "all"].map((k) => fmt(m[k][method]).slice(2, -2)).join(" | ")} |`);
  line("tolv_recall: words and meaning, fused", "tolv");
  line("by words alone (by=words)", "words");
  line("by meaning alone (by=meaning)", "meaning");
  line("plain FTS5 bm25(), words OR-ed, no bound", "plain");
  line("FTS5 bm25() with the heading weighted 3x", "heading3");
  if (m.latency) {
    const l = m.latency;
    console.log(`tolv_recall over HTTP, the judged questions: 1 client p50 ${l.p50.toFixed(2)} ms, p99 ${l.p99.toFixed(2)} ms;` +
                ` 16 clients p50 ${l.p50at16.toFixed(2)} ms, p99 ${l.p99at16.toFixed(2)} ms`);
  }
  const f = m.floor;
  console.log(`relevance of the best hit: judged questions p10 ${f.onP10.toFixed(3)}, median ${f.onMedian.toFixed(3)};` +
              ` off-topic prompts median ${f.offMedian.toFixed(3)}, max ${f.offMax.toFixed(3)}; min_score 0.3 keeps` +
              ` ${(100 * f.at03.questions).toFixed(0)} % of the questions and ${(100 * f.at03.offTopic).toFixed(0)} % of the` +
              ` off-topic prompts`);
  if (m.losses.length > 0) console.log(`questions where tolv_recall is below the search by words or plain FTS5: ${m.losses.join("; ")}`);
}
console.log(JSON.stringify(report));
