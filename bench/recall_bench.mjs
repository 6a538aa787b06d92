// Recall benchmark of tolv-memory-service over MCP Streamable HTTP: loads generated memories
// with tolv_remember, times tolv_recall queries of one to three words (p50 / p99), and compares
// the remember rate with the full-text index against the rate of the same service whose index
// triggers were dropped from its database (so rows are stored but not indexed).
//
//   node bench/recall_bench.mjs [--binary PATH] [--count 100000] [--queries 2000]
//                               [--concurrency 16] [--full-count 4000] [--latency-only]
// --latency-only loads the indexed service only and times recall (for 1,000,000 memories);
// with --model NAME the service runs with that sentence model (--embedding-model) and recall is
// timed, fused, once every memory has its vector.
// Runs on Node 22 (node:sqlite): tests/mcp/node_modules/node/bin/node. Talks to 127.0.0.1 only.
import http from "node:http";
import { DatabaseSync } from "node:sqlite";
import { parseArgs } from "node:util";

import path from "node:path";

import { makeTempDir, startService } from "../tests/mcp/service.mjs";
import { generateMemories, generateQueries } from "./recall_corpus.mjs";
import { openSession } from "./recall_session.mjs";

const { values: options } = parseArgs({
  options: {
    binary: { type: "string" },
    count: { type: "string", default: "100000" },
    queries: { type: "string", default: "2000" },
    concurrency: { type: "string", default: "16" },
    "full-count": { type: "string", default: "4000" },
    "latency-only": { type: "boolean", default: false },
    model: { type: "string" },
    db: { type: "string" },  // --latency-only on this database as it is (loaded before): nothing is remembered
  },
});
if (options.binary) process.env.TOLV_MEMORY_SERVICE_BINARY = options.binary;
const count = Number(options.count);
const queryCount = Number(options.queries);
const concurrency = Number(options.concurrency);
const fullCount = Number(options["full-count"]);
const kDeadlineMs = (options.model ? 120 : 30) * 60 * 1000;
const deadline = Date.now() + kDeadlineMs;

/// Remembers every memory with `concurrency` calls in flight; returns memories per second.
async function rememberAll(session, memories) {
  let next = 0;
  const started = process.hrtime.bigint();
  const worker = async () => {
    while (next < memories.length) {
      if (Date.now() > deadline) throw new Error("benchmark deadline passed");
      const memory = memories[next++];
      const stored = await session.call("tolv_remember", memory);
      if (stored.duplicate) throw new Error(`unexpected duplicate: ${memory.content}`);
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  return memories.length / seconds;
}

/// Drops the triggers that keep the full-text index of the running service's database, so its
/// later remembers store rows only. Returns the names dropped.
function dropIndexTriggers(dbPath) {
  const db = new DatabaseSync(dbPath);
  db.exec("PRAGMA busy_timeout = 5000");
  const names = db.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'memories'").all().map((row) => row.name);
  for (const name of names) db.exec(`DROP TRIGGER "${name.replaceAll('"', '""')}"`);
  db.close();
  if (names.length === 0) throw new Error("the database has no triggers on memories: how is the index kept?");
  return names;
}

/// Rows in the full-text index of a database (its docsize table holds one per indexed row).
function indexedRows(dbPath) {
  const db = new DatabaseSync(dbPath, { readOnly: true });
  const row = db.prepare("SELECT count(*) AS n FROM memories_fts_docsize").get();
  db.close();
  return row.n;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

/// For each query, about how many memories hold one of its words (lower-case runs of letters and
/// digits, no stemming: an estimate of the rows the search must rank).
function estimateMatches(memories, queries) {
  const wanted = new Set(queries.flatMap((query) => query.split(" ")));
  const postings = new Map([...wanted].map((word) => [word, []]));
  memories.forEach((memory, index) => {
    for (const word of new Set(memory.content.toLowerCase().split(/[^a-z0-9]+/))) postings.get(word)?.push(index);
  });
  return queries.map((query) => new Set(query.split(" ").flatMap((word) => postings.get(word))).size);
}

/// Runs `queries` one after another (after a warm-up); latencies in ms (in query order) and hits.
async function timeRecalls(session, queries) {
  for (const query of queries.slice(0, 100)) await session.call("tolv_recall", { query });
  const latencies = [];
  let withHits = 0;
  let results = 0;
  for (const query of queries) {
    const started = process.hrtime.bigint();
    const found = await session.call("tolv_recall", { query });
    latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
    if (found.count > 0) ++withHits;
    results += found.count;
  }
  return { latencies, withHits, meanResults: results / queries.length };
}

/// Same queries from `clients` sessions at once: latencies sorted and queries per second.
async function timeConcurrentRecalls(service, queries, clients) {
  const sessions = await Promise.all(Array.from({ length: clients }, () => openSession(service, 1)));
  const latencies = [];
  let next = 0;
  const started = process.hrtime.bigint();
  await Promise.all(
    sessions.map(async (session) => {
      while (next < queries.length) {
        const query = queries[next++];
        const t0 = process.hrtime.bigint();
        await session.call("tolv_recall", { query });
        latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
    }),
  );
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  for (const session of sessions) session.close();
  latencies.sort((a, b) => a - b);
  return { latencies, perSecond: queries.length / seconds };
}

/// GET of the REST API; the JSON answer.
function rest(service, pathAndQuery) {
  return new Promise((resolve, reject) => {
    http.request({ host: "127.0.0.1", port: service.port, path: `/api/v1/mcp${pathAndQuery}`,
                   headers: { Authorization: `Bearer ${service.key}` } }, (response) => {
      const chunks = [];
      response.on("data", (c) => chunks.push(c));
      response.on("end", () => resolve(JSON.parse(Buffer.concat(chunks).toString("utf8"))));
    }).on("error", reject).end();
  });
}

/// Waits until every memory has its vector; the seconds it took and the state at the end.
async function waitForVectors(service) {
  const started = Date.now();
  let said = Date.now();
  for (;;) {
    if (Date.now() > deadline) throw new Error("benchmark deadline passed while embedding");
    const stats = await rest(service, "/stats");
    if (stats.meaning && stats.meaning.complete && stats.meaning.vectors >= stats.total) {
      return { seconds: (Date.now() - started) / 1000, meaning: stats.meaning };
    }
    if (Date.now() - said > 60000) {
      said = Date.now();
      console.log(`  embedding: ${stats.meaning?.vectors ?? 0} of ${stats.total}`);
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

const ms = (value) => `${value.toFixed(2)} ms`;
const rate = (value) => `${Math.round(value)}/s`;

const generated = Date.now();
const memories = generateMemories(count, 42);
const extra = generateMemories(count + fullCount, 42).slice(count);  // never among the loaded ones
const queries = generateQueries(queryCount, 7);
console.log(`generated ${count} memories (+${fullCount} for the --sync full runs) and ${queryCount} queries in ${((Date.now() - generated) / 1000).toFixed(1)} s`);

const report = {};
if (options["latency-only"]) {
  const temp = makeTempDir("tolv-recall-bench-");
  const modelArgs = options.model ? ["--embedding-model", options.model] : [];
  const service = await startService({ dbPath: options.db ?? path.join(temp.dir, "indexed.db"),
                                       extraArgs: ["--sync", "normal", ...modelArgs], timeoutMs: 120000 });
  try {
    const session = await openSession(service, concurrency);
    if (!options.db) {
      report.loadIndexed = await rememberAll(session, memories);
      console.log(`loaded ${count} memories with the index: ${rate(report.loadIndexed)} (--sync normal, ${concurrency} in flight)`);
    }
    if (options.model) {
      const embedded = await waitForVectors(service);
      report.embedSeconds = embedded.seconds;
      report.approximate = embedded.meaning.approximate;
      console.log(`every memory embedded with ${embedded.meaning.model} ${embedded.seconds.toFixed(0)} s after the last remember; nearest by ${embedded.meaning.approximate ? "the HNSW graph" : "exact search"}`);
    }
    const recalled = await timeRecalls(session, queries);
    const sorted = [...recalled.latencies].sort((a, b) => a - b);
    report.recallP50 = percentile(sorted, 50);
    report.recallP99 = percentile(sorted, 99);
    console.log(`tolv_recall, one at a time, ${queryCount} queries over ${count} memories: p50 ${ms(report.recallP50)}, p90 ${ms(percentile(sorted, 90))}, p99 ${ms(report.recallP99)}, max ${ms(sorted.at(-1))}; ${recalled.withHits} queries found something`);
    session.close();
  } finally {
    await service.stop();
    temp.remove();
  }
  console.log(JSON.stringify({ count, queryCount, ...report }));
  process.exit(0);
}

const temp = makeTempDir("tolv-recall-bench-");
process.on("exit", () => temp.remove());
const indexedDb = path.join(temp.dir, "indexed.db");
const plainDb = path.join(temp.dir, "plain.db");
const indexed = await startService({ dbPath: indexedDb, extraArgs: ["--sync", "normal"] });
const plain = await startService({ dbPath: plainDb, extraArgs: ["--sync", "normal"] });
try {
  // 1. Loading, --sync normal: with the index, then without it (triggers dropped at run time).
  let session = await openSession(indexed, concurrency);
  report.loadIndexed = await rememberAll(session, memories);
  session.close();
  console.log(`loaded ${count} memories with the index:    ${rate(report.loadIndexed)} (--sync normal, ${concurrency} in flight)`);

  const dropped = dropIndexTriggers(plain.dbPath);
  session = await openSession(plain, concurrency);
  report.loadPlain = await rememberAll(session, memories);
  session.close();
  if (indexedRows(plain.dbPath) !== 0) throw new Error("the index grew although its triggers were dropped");
  console.log(`loaded ${count} memories without the index: ${rate(report.loadPlain)} (triggers dropped: ${dropped.join(", ")})`);
  if (indexedRows(indexed.dbPath) !== count) throw new Error(`index holds ${indexedRows(indexed.dbPath)} rows, not ${count}`);
} finally {
  await indexed.stop();
  await plain.stop();
}

// 2. The default --sync full on the loaded databases: the same new memories into each, the two
// services taking turns in rounds so that disk and machine noise hits both alike.
const fullIndexed = await startService({ dbPath: indexedDb });
const fullPlain = await startService({ dbPath: plainDb });
try {
  dropIndexTriggers(fullPlain.dbPath);  // opening the database put them back
  const sessions = [await openSession(fullIndexed, concurrency), await openSession(fullPlain, concurrency)];
  const rounds = 4;
  const seconds = [0, 0];
  const per = Math.floor(extra.length / rounds);
  for (let round = 0; round < rounds; ++round) {
    const slice = extra.slice(round * per, (round + 1) * per);
    for (const which of round % 2 === 0 ? [0, 1] : [1, 0]) {
      seconds[which] += slice.length / (await rememberAll(sessions[which], slice));
    }
  }
  report.fullIndexed = (per * rounds) / seconds[0];
  report.fullPlain = (per * rounds) / seconds[1];
  console.log(`remember, --sync full, on ${count} memories: with the index ${rate(report.fullIndexed)}, without ${rate(report.fullPlain)}`);

  // 3. Recall over the indexed database.
  const recalled = await timeRecalls(sessions[0], queries);
  const sorted = [...recalled.latencies].sort((a, b) => a - b);
  report.recallP50 = percentile(sorted, 50);
  report.recallP90 = percentile(sorted, 90);
  report.recallP99 = percentile(sorted, 99);
  report.recallMax = sorted.at(-1);
  console.log(`tolv_recall, one at a time, ${queryCount} queries over ${count} memories: p50 ${ms(report.recallP50)}, p90 ${ms(report.recallP90)}, p99 ${ms(report.recallP99)}, max ${ms(report.recallMax)}; ${recalled.withHits} queries found something, ${recalled.meanResults.toFixed(1)} results on average`);
  // The same latencies by how many memories hold a query word: the rows BM25 must rank.
  const matches = estimateMatches(memories, queries);
  for (const [label, low, high] of [["under 1%", 0, count / 100], ["1% to 10%", count / 100, count / 10], ["over 10%", count / 10, Infinity]]) {
    const bucket = recalled.latencies.filter((_, i) => matches[i] >= low && matches[i] < high).sort((a, b) => a - b);
    if (bucket.length === 0) continue;
    console.log(`  queries whose words are in ${label} of the memories: ${bucket.length}, p50 ${ms(percentile(bucket, 50))}, p99 ${ms(percentile(bucket, 99))}`);
  }
  const concurrent = await timeConcurrentRecalls(fullIndexed, queries, 8);
  report.concurrentP50 = percentile(concurrent.latencies, 50);
  report.concurrentP99 = percentile(concurrent.latencies, 99);
  report.concurrentRate = concurrent.perSecond;
  console.log(`tolv_recall, 8 clients at once: p50 ${ms(report.concurrentP50)}, p99 ${ms(report.concurrentP99)}, ${rate(report.concurrentRate)}`);
  for (const session of sessions) session.close();
} finally {
  await fullIndexed.stop();
  await fullPlain.stop();
}

const loadRatio = report.loadIndexed / report.loadPlain;
const fullRatio = report.fullIndexed / report.fullPlain;
console.log("\n| measure | figure | goal | verdict |");
console.log("| --- | --- | --- | --- |");
console.log(`| tolv_recall p50 over HTTP MCP, ${count} memories | ${ms(report.recallP50)} | | |`);
console.log(`| tolv_recall p99 over HTTP MCP, ${count} memories | ${ms(report.recallP99)} | < 10 ms | ${report.recallP99 < 10 ? "met" : "MISSED"} |`);
console.log(`| remember rate with / without index, --sync normal | ${loadRatio.toFixed(2)} (${rate(report.loadIndexed)} / ${rate(report.loadPlain)}) | >= 0.8 | ${loadRatio >= 0.8 ? "met" : "MISSED"} |`);
console.log(`| remember rate with / without index, --sync full | ${fullRatio.toFixed(2)} (${rate(report.fullIndexed)} / ${rate(report.fullPlain)}) | >= 0.8 | ${fullRatio >= 0.8 ? "met" : "MISSED"} |`);
console.log(JSON.stringify({ count, queryCount, concurrency, ...report, loadRatio, fullRatio }));
