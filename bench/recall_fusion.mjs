// Weighs ways of fusing the two lists of recall on lists bench/recall_quality.mjs wrote with
// --lists (each question's list by words as the first page's fusion reads it, and by meaning),
// without embedding the memories again: nDCG@10 of each question kind for the fusion the service
// runs (service/store/semantic.cpp: reciprocal rank fusion, rank constant 3, meaning weighted
// 0.6), by words alone, and for fusions that weigh the list by meaning less the better the best
// match by words is (a gate on the lexical relevance); then each against words alone, with a
// paired bootstrap interval. The service's fusion recomputed is checked against what
// tolv_recall answered in the same run.
//
//   node bench/recall_fusion.mjs LISTS.json [LISTS.json …]
import fs from "node:fs";

const kinds = ["words", "paraphrase", "cross-language"];

function ndcg(ranked, relevant) {
  const wanted = new Set(relevant);
  let dcg = 0;
  const seen = new Set();
  ranked.slice(0, 10).forEach((key, i) => {
    if (wanted.has(key) && !seen.has(key)) {
      seen.add(key);
      dcg += 1 / Math.log2(i + 2);
    }
  });
  let ideal = 0;
  for (let i = 0; i < Math.min(10, wanted.size); ++i) ideal += 1 / Math.log2(i + 2);
  return dcg / ideal;
}

// The weight of the list by meaning when the best match by words has relevance `best`: the full
// weight up to `gateFrom`, `gateKeeps` of it from `gateTo` on, in proportion between.
function gatedWeight(fusion, best) {
  const keeps = fusion.vectorWeight * fusion.gateKeeps;
  if (best <= fusion.gateFrom) return fusion.vectorWeight;
  if (best >= fusion.gateTo) return keeps;
  const t = (best - fusion.gateFrom) / (fusion.gateTo - fusion.gateFrom);
  return fusion.vectorWeight + t * (keeps - fusion.vectorWeight);
}

// A hit's identity: its id (lists of an earlier form named a memory by its judged key, or by
// "#id" for a generated one; two sections of one key are told apart by their order).
function identify(list) {
  if (list.identified) return;
  for (const name of ["words", "meaning"]) {
    const seen = new Map();
    for (const h of list[name]) {
      if (h.id === undefined) {
        const n = (seen.get(h.key) ?? 0) + 1;
        seen.set(h.key, n);
        h.id = `${h.key}~${n}`;
        if (h.key.startsWith("#")) h.key = null;
      }
    }
  }
  const keyOf = new Map([...list.words, ...list.meaning].map((h) => [h.id, h.key]));
  list.answered = list.fused.map((f) => (typeof f === "string" ? (f.startsWith("#") ? null : f) : keyOf.get(f) ?? null));
  list.identified = true;
}

// The first ten of the fused list, as SemanticSearch::search orders it: judged keys, null for
// a generated memory.
function fuse(list, fusion) {
  identify(list);
  const best = list.words.reduce((m, h) => Math.max(m, h.relevance), 0);
  const weight = gatedWeight(fusion, best);
  const score = new Map();
  const order = [];
  const keyOf = new Map();
  list.words.forEach((h, i) => {
    score.set(h.id, 1 / (fusion.rankConstant + i + 1));
    order.push(h.id);
    keyOf.set(h.id, h.key);
  });
  if (!fusion.wordsAlone) {
    list.meaning.forEach((h, i) => {
      const s = weight / (fusion.rankConstant + i + 1);
      if (score.has(h.id)) score.set(h.id, score.get(h.id) + s);
      else {
        score.set(h.id, s);
        order.push(h.id);
        keyOf.set(h.id, h.key);
      }
    });
  }
  return order.map((id, i) => ({ id, i, s: score.get(id) }))
    .sort((a, b) => b.s - a.s || a.i - b.i).slice(0, 10).map((e) => keyOf.get(e.id));
}

function row(lists, fusion) {
  const out = {};
  for (const kind of [...kinds, "all"]) {
    const qs = kind === "all" ? lists : lists.filter((l) => l.kind === kind);
    out[kind] = qs.reduce((sum, l) => sum + ndcg(fuse(l, fusion), l.relevant), 0) / qs.length;
  }
  return out;
}

// How far a fusion's nDCG@10 is from another's on the same questions, beyond the noise of which
// questions were asked: the mean of the differences, the questions it gains and loses, and a 95 %
// interval of the mean by a paired bootstrap (a fixed seed, so that every run says the same).
function against(qs, fusion, reference) {
  const d = qs.map((l) => ndcg(fuse(l, fusion), l.relevant) - ndcg(fuse(l, reference), l.relevant));
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const means = [];
  for (let b = 0; b < 2000; ++b) {
    let sum = 0;
    for (let i = 0; i < d.length; ++i) sum += d[Math.floor(random() * d.length)];
    means.push(sum / d.length);
  }
  means.sort((a, b) => a - b);
  const sign = (x) => (x >= 0 ? "+" : "") + x.toFixed(3);
  return `${sign(d.reduce((a, b) => a + b, 0) / d.length)} [${sign(means[49])}, ${sign(means[1949])}],` +
         ` ${d.filter((x) => x > 1e-9).length} up, ${d.filter((x) => x < -1e-9).length} down`;
}

// The service's defaults (semantic.h: FusionSettings), which no gate holds back.
const service = { rankConstant: 3, vectorWeight: 0.6, gateFrom: 2, gateTo: 3, gateKeeps: 1 };
const fusions = [
  ["the service's fusion (k 3, meaning 0.6)", service],
  ["by words alone", { ...service, wordsAlone: true }],
];
const sweep = process.env.FUSION_SWEEP ? JSON.parse(process.env.FUSION_SWEEP)
  : [[0.2, 0.4, 0], [0.3, 0.5, 0], [0.4, 0.6, 0], [0.3, 0.4, 0], [0.2, 0.6, 0], [0.3, 0.5, 0.5], [0.4, 0.6, 0.5]];
for (const [from, to, keeps] of sweep) {
  fusions.push([`meaning 0.6, down to ${(keeps * 0.6).toFixed(2)} as the best by words goes from ${from} to ${to}`,
                { ...service, gateFrom: from, gateTo: to, gateKeeps: keeps }]);
}

for (const file of process.argv.slice(2)) {
  const lists = JSON.parse(fs.readFileSync(file, "utf8"));
  const same = lists.filter((l) => JSON.stringify(fuse(l, service)) === JSON.stringify(l.answered.slice(0, 10))).length;
  console.log(`\n${file}: ${lists.length} questions; the service's fusion recomputed matches tolv_recall's first ten on ${same}`);
  console.log(`| fusion | ${[...kinds, "all"].join(" | ")} |`);
  console.log(`|---|${[...kinds, "all"].map(() => "---").join("|")}|`);
  for (const [name, fusion] of fusions) {
    const r = row(lists, fusion);
    console.log(`| ${name} | ${[...kinds, "all"].map((k) => r[k].toFixed(3)).join(" | ")} |`);
  }
  console.log("against by words alone (mean difference [95 % interval], questions up and down):");
  for (const [name, fusion] of [fusions[0], fusions[3]]) {
    console.log(`  ${name}: ${kinds.map((k) => `${k} ${against(lists.filter((l) => l.kind === k), fusion, fusions[1][1])}`).join("; ")}`);
  }
}
