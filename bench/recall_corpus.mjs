// Generates a reproducible set of memories as coding assistants keep them (decisions, bugs,
// conventions, plans, ... about made-up projects), and recall queries of one to three words.
//
//   const memories = generateMemories(100000, 42);  // [{content, type, tags, project, confidence}]
//   const queries = generateQueries(2000, 7);       // ["retry budget", "postgres", ...]

/// A small, fast, seeded generator (mulberry32): the same seed gives the same corpus.
export function makeRandom(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  const pick = (list) => list[int(list.length)];
  // Skewed towards the head of the list, as word use is.
  const pickSkewed = (list) => list[Math.floor(list.length * next() ** 2)];
  return { next, int, pick, pickSkewed };
}

const projects = [
  "atlas", "borealis", "cobalt", "driftwood", "ember", "fjord", "granite", "harbor", "iris", "juniper",
  "kestrel", "lumen", "meridian", "nimbus", "onyx", "pinecone", "quartz", "ridgeline", "sable", "tundra",
  "umbra", "vesper", "willow", "xenon", "yarrow", "zephyr", "billing-api", "checkout-web", "data-lake",
  "edge-proxy", "fleet-agent", "graph-service", "infra-live", "mobile-app", "notify", "ops-portal",
  "search-indexer", "telemetry", "user-directory", "warehouse-etl",
];

const components = [
  "auth service", "billing API", "ingestion pipeline", "session cache", "job scheduler", "search index",
  "webhook gateway", "rate limiter", "feature flag service", "payment worker", "email sender",
  "config loader", "metrics exporter", "audit log", "GraphQL layer", "upload handler", "CDN edge",
  "mobile sync", "notification queue", "report generator", "tenant router", "backup job",
  "migration runner", "image resizer", "login page", "admin console", "CLI installer", "plugin loader",
  "event bus", "order service", "inventory service", "pricing engine", "recommendation model",
  "dashboard", "health checker", "secret store", "DNS updater", "build cache", "test harness",
  "release pipeline", "invoice renderer", "tax calculator", "shipping estimator", "fraud detector",
  "geocoder", "thumbnail cache", "password reset flow", "signup form", "onboarding wizard",
  "analytics collector", "crash reporter", "localisation bundle", "permissions matrix", "quota keeper",
  "cron runner", "websocket hub", "file watcher", "sitemap builder", "PDF exporter", "CSV importer",
  "ledger", "refund processor", "coupon validator", "subscription renewer", "trial expiry job",
  "API gateway", "service mesh", "load balancer", "blob store", "key rotation job", "SSO bridge",
  "LDAP sync", "chat widget", "help centre", "status page", "changelog feed", "license checker",
  "dependency scanner", "schema registry", "data catalogue", "feature store", "model server",
  "vector index", "spell checker", "markdown parser", "syntax highlighter", "diff viewer",
  "merge queue", "code owners bot", "preview environments", "canary controller", "autoscaler",
];

const technologies = [
  "PostgreSQL", "SQLite", "Redis", "Kafka", "RabbitMQ", "gRPC", "protobuf", "React", "TypeScript",
  "Rust", "Go", "Python", "C++", "Terraform", "Kubernetes", "Helm", "Docker", "nginx", "Envoy",
  "OpenTelemetry", "Prometheus", "Grafana", "S3", "DynamoDB", "Elasticsearch", "ClickHouse", "Airflow",
  "GitHub Actions", "Bazel", "CMake", "webpack", "Vite", "Tailwind", "Django", "FastAPI", "Express",
  "Spring", "JWT", "OAuth", "WebSockets", "MySQL", "MongoDB", "Cassandra", "etcd", "Consul",
  "Vault", "Nomad", "Ansible", "Pulumi", "Jenkins", "GitLab CI", "CircleCI", "Sentry", "Datadog",
  "Honeycomb", "Jaeger", "Zipkin", "Loki", "Fluent Bit", "Kibana", "Snowflake", "BigQuery", "dbt",
  "Spark", "Flink", "Beam", "pandas", "NumPy", "PyTorch", "ONNX", "Svelte", "Vue", "Angular",
  "Next.js", "Remix", "Flutter", "Kotlin", "Swift", "Java", "Scala", "Elixir", "Erlang", "Haskell",
  "Zig", "Lua", "Bash", "PowerShell", "SQL Server", "Oracle", "memcached", "HAProxy", "Traefik",
  "Caddy", "Istio", "Linkerd", "Argo CD", "Flux", "Kustomize", "Packer", "Vagrant", "QEMU", "WASM",
];

const problems = [
  "a race between two writers", "a memory leak under sustained load", "an off-by-one error in pagination",
  "a timezone mismatch at midnight UTC", "stale cache entries after deploys", "a deadlock on shutdown",
  "duplicate events after a retry", "a slow query without an index", "connection pool exhaustion",
  "an unbounded queue", "a missing null check", "integer overflow in the counter",
  "a flaky test that depends on ordering", "wrong rounding of currency amounts",
  "a certificate that expired silently", "a regression in startup time", "lost updates on concurrent edits",
  "a header that was not forwarded", "unicode normalisation differences", "a retry storm after an outage",
];

const reasons = [
  "it keeps the write path simple", "the team already knows it well", "it halves the p99 latency",
  "it removes a whole class of bugs", "the old approach did not scale past one node",
  "it is cheaper to operate", "it makes local development match production", "auditors asked for it",
  "it lets us roll back in minutes", "the vendor library is no longer maintained",
  "it avoids a network hop on every request", "the error messages become actionable",
  "it keeps secrets out of the repository", "customers reported confusing behaviour",
  "it makes the tests deterministic",
];

const actions = [
  "migrate", "split", "cache", "shard", "rewrite", "deprecate", "instrument", "benchmark", "document",
  "harden", "simplify", "parallelise", "throttle", "validate", "retry", "batch", "compress", "encrypt",
  "index", "profile",
];

const conventions = [
  "error values instead of exceptions across module boundaries", "one commit per logical change",
  "feature flags for every risky rollout", "structured JSON logs with a request id",
  "snake_case column names", "ISO 8601 timestamps in UTC", "table-driven tests",
  "no global mutable state", "config only through environment variables", "semantic version tags",
  "a changelog entry for each user-facing change", "small pull requests under 400 lines",
  "explicit timeouts on every outbound call", "idempotency keys on payment requests",
  "review by someone outside the team for security changes",
];

const observations = [
  "cold starts take about {n} ms", "the nightly job finishes around {n} minutes after midnight",
  "roughly {n} percent of requests hit the cache", "the queue backs up when traffic exceeds {n} per second",
  "p99 latency rises to {n} ms during backups", "about {n} customers still use the legacy endpoint",
  "the build takes {n} seconds on CI", "disk usage grows by {n} GB per week",
  "error rate spikes to {n} per minute after deploys", "the largest tenant has {n} thousand users",
];

const tags = [
  "performance", "security", "reliability", "testing", "ci", "deploy", "database", "caching", "api",
  "frontend", "backend", "mobile", "infra", "observability", "logging", "metrics", "billing", "auth",
  "search", "queue", "migration", "refactor", "docs", "onboarding", "incident", "postmortem", "cost",
  "latency", "privacy", "compliance", "ux", "accessibility", "i18n", "data", "ml", "tooling",
  "dependencies", "release", "config", "networking",
];

const people = ["the platform team", "the on-call engineer", "the data team", "the mobile team", "QA",
                "the security reviewer", "product", "the SRE rotation", "a new contributor", "the tech lead"];

const fillers = [
  "See the runbook for the exact steps.", "This came up again in the last retrospective.",
  "Keep this in mind when touching the {component}.", "The ticket has the full discussion.",
  "Worth revisiting after the next major release.", "Measured on the staging cluster.",
  "Confirmed with {people}.", "The workaround is documented in the README.",
  "Do not change this without a load test.", "Applies to every environment, including local.",
];

const verbsForNames = ["parse", "load", "build", "render", "sync", "fetch", "apply", "merge", "check",
                       "resolve", "flush", "encode", "decode", "schedule", "retry", "split", "index"];
const nounsForNames = ["Invoice", "Order", "Session", "Token", "Config", "Tenant", "Batch", "Event",
                       "Report", "Upload", "Quota", "Ledger", "Route", "Schema", "Cursor", "Snapshot"];
const folders = ["src", "lib", "internal", "pkg", "app", "cmd", "services", "tools"];

/// A name a note would mention: a function, a file, a ticket or a host; most are rare words.
function specificName(random) {
  const r = random;
  switch (r.int(4)) {
    case 0:
      return `${r.pick(verbsForNames)}${r.pick(nounsForNames)}${r.pick(["", "s", "Line", "Batch", "Async"])}()`;
    case 1:
      return `${r.pick(folders)}/${r.pick(projects)}/${r.pick(verbsForNames)}_${r.pick(nounsForNames).toLowerCase()}.${r.pick(["go", "ts", "py", "rs", "cpp"])}`;
    case 2:
      return `${r.pick(["OPS", "BUG", "PLAT", "DATA", "SEC", "WEB"])}-${100 + r.int(9900)}`;
    default:
      return `${r.pick(projects)}-${r.pick(["db", "cache", "worker", "api", "edge"])}-${1 + r.int(40)}`;
  }
}

/// One memory's content for `type`, two to five sentences.
function composeContent(random, type, project) {
  const r = random;
  const number = () => String(1 + r.int(r.pick([10, 100, 1000, 5000])));
  const fill = (text) =>
    text.replaceAll("{n}", number).replaceAll("{component}", () => r.pickSkewed(components))
        .replaceAll("{people}", () => r.pick(people));
  const component = r.pickSkewed(components);
  const tech = r.pickSkewed(technologies);
  const other = r.pickSkewed(technologies);
  let lead;
  switch (type) {
    case "decision":
      lead = `We decided to ${r.pick(actions)} the ${component} with ${tech} instead of ${other}, because ${r.pick(reasons)}.`;
      break;
    case "bug":
      lead = `Bug in the ${component}: ${r.pick(problems)} caused failures when ${tech} was under load; fixed in release ${r.int(40)}.${r.int(20)}.${r.int(10)}.`;
      break;
    case "convention":
      lead = `Convention in ${project}: ${r.pick(conventions)}; the ${component} follows it as well.`;
      break;
    case "architecture":
      lead = `The ${component} talks to the ${r.pickSkewed(components)} over ${tech}, and state lives in ${other}.`;
      break;
    case "plan":
      lead = `Plan for the next ${2 + r.int(6)} weeks: ${r.pick(actions)} the ${component}, then ${r.pick(actions)} the ${r.pickSkewed(components)} on ${tech}.`;
      break;
    case "research":
      lead = `Compared ${tech} and ${other} for the ${component}: ${tech} was ${2 + r.int(9)}x faster on our data, but ${other} has better tooling.`;
      break;
    default:
      lead = `Observed that ${fill(r.pick(observations))} in the ${component}.`;
  }
  const sentences = [lead];
  const extra = 1 + r.int(4);
  for (let i = 0; i < extra; ++i) {
    switch (r.int(5)) {
      case 4:
        sentences.push(`${r.pick(["See", "Touches", "Tracked in", "Fixed in", "Look at"])} ${specificName(r)}.`);
        break;
      case 0:
        sentences.push(fill(r.pick(fillers)));
        break;
      case 1:
        sentences.push(`A related issue was ${r.pick(problems)} in the ${r.pickSkewed(components)}.`);
        break;
      case 2: {
        const who = r.pick(people);
        sentences.push(`${who[0].toUpperCase()}${who.slice(1)} asked to ${r.pick(actions)} it before ${r.pick(["Monday", "the freeze", "the audit", "launch", "the migration", "Q3"])}.`);
        break;
      }
      default:
        sentences.push(`Note: ${fill(r.pick(observations))}.`);
    }
  }
  return sentences.join(" ");
}

const typeWeights = [
  ["decision", 20], ["bug", 18], ["observation", 16], ["convention", 12], ["architecture", 12],
  ["plan", 12], ["research", 10],
];

function pickType(random) {
  let roll = random.int(100);
  for (const [type, weight] of typeWeights) {
    if (roll < weight) return type;
    roll -= weight;
  }
  return "observation";
}

/// `count` distinct memories (distinct content within a project, so none is a duplicate).
export function generateMemories(count, seed = 42) {
  const random = makeRandom(seed);
  const seen = new Set();
  const memories = [];
  while (memories.length < count) {
    const project = random.pickSkewed(projects);
    const type = pickType(random);
    const content = composeContent(random, type, project);
    const key = `${project}\n${content}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const tagCount = random.int(4);
    const memoryTags = [];
    for (let i = 0; i < tagCount; ++i) {
      const tag = random.pickSkewed(tags);
      if (!memoryTags.includes(tag)) memoryTags.push(tag);
    }
    memories.push({ content, type, tags: memoryTags, project, confidence: Math.round((0.3 + 0.7 * random.next()) * 100) / 100 });
  }
  return memories;
}

// Words people would type to recall something: names of components and technologies, words
// of problems and conventions.
const queryWords = [
  ...new Set(
    [...components, ...technologies, ...problems, ...actions, ...conventions]
      .join(" ")
      .toLowerCase()
      .split(/[^a-z0-9+]+/)
      .filter((word) => word.length > 2 && !["the", "and", "was", "not", "that", "two", "one", "after", "under", "without"].includes(word)),
  ),
];

/// `count` queries of one to three words.
export function generateQueries(count, seed = 7) {
  const random = makeRandom(seed);
  const queries = [];
  for (let i = 0; i < count; ++i) {
    const words = [];
    const n = 1 + random.int(3);
    for (let j = 0; j < n; ++j) words.push(random.pick(queryWords));
    queries.push(words.join(" "));
  }
  return queries;
}

// --- Memory-like Markdown sections, as a developer's memory files hold them: a heading, prose
// about projects, bullet lists, code with identifiers, paths and commands, of lengths spread as
// real sections are (most 200 to 2,000 bytes, some far longer). Their words are drawn from
// `vocabulary` (the words of the judged set's sections and questions, skewed so that its common
// words are common here too) beside the components, technologies and problems above, so that
// the words a question asks for are held by many generated memories, and its rare words by few.

const headingLeads = ["Notes on", "How we", "Why we", "Fixing", "Setting up", "Running", "Debugging", "About the",
                      "Plan for", "Decision:", "Gotcha:", "Checklist for", "Migrating", "Testing", "Deploying"];
const verbsForProse = ["uses", "calls", "reads", "writes", "caches", "retries", "validates", "renders", "exports",
                       "imports", "stores", "loads", "checks", "starts", "stops", "builds", "runs", "updates"];
const commands = ["npm run", "pnpm", "make", "cargo", "go test", "pytest", "docker compose", "kubectl", "php artisan",
                  "bun run", "yarn", "git", "psql", "redis-cli", "terraform", "helm"];

/// The words of `texts` (lower-case runs of letters of three or more), most frequent first.
const kCommonEnglish = new Set(("the and for are but not you all any can had her was one our out has him his how its may new now" +
  " old see two way who did get let put say she too use that with this from they will would there their what about which when" +
  " make like time just know take into year your some could them other than then look only come over also back after").split(" "));

export function vocabularyOf(texts) {
  const counts = new Map();
  for (const text of texts) {
    for (const word of text.toLowerCase().split(/[^a-z]+/)) {
      if (word.length < 3 || kCommonEnglish.has(word)) continue;
      counts.set(word, (counts.get(word) ?? 0) + 1);
    }
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([word]) => word);
}

function sentence(r, vocabulary, words) {
  const out = [];
  for (let i = 0; i < words; ++i) {
    const roll = r.int(10);
    if (roll < 5) out.push(r.pickSkewed(vocabulary));
    else if (roll < 6) out.push(r.pick(verbsForProse));
    else if (roll < 7) out.push(r.pickSkewed(components).split(" ")[0]);
    else if (roll < 8) out.push(r.pickSkewed(technologies));
    else out.push(r.pick(["the", "a", "to", "of", "and", "in", "for", "with", "on", "when", "is", "we"]));
  }
  out[0] = out[0][0].toUpperCase() + out[0].slice(1);
  return `${out.join(" ")}.`;
}

function identifier(r, vocabulary) {
  const a = r.pickSkewed(vocabulary);
  const b = r.pickSkewed(vocabulary);
  switch (r.int(5)) {
    case 0: return `${a}${b[0].toUpperCase()}${b.slice(1)}`;
    case 1: return `${a}_${b}`;
    case 2: return `${r.pick(folders)}/${a}/${b}.${r.pick(["ts", "py", "go", "rs", "php", "md"])}`;
    case 3: return `${a}-${b}`;
    default: return specificName(r);
  }
}

/// One section of about `bytes` bytes.
function composeSection(r, vocabulary, project, bytes) {
  const headingWords = 1 + r.int(4);
  const title = [];
  for (let i = 0; i < headingWords; ++i) title.push(r.pickSkewed(vocabulary));
  const heading = `${r.int(3) === 0 ? `${r.pick(headingLeads)} ` : ""}${title.join(" ")}`;
  const parts = [];
  let size = heading.length + 2;
  while (size < bytes) {
    let part;
    switch (r.int(6)) {
      case 0: {
        const items = [];
        for (let i = 0, n = 2 + r.int(4); i < n; ++i) items.push(`- ${sentence(r, vocabulary, 4 + r.int(8))}`);
        part = items.join("\n");
        break;
      }
      case 1: {
        const lines = [];
        for (let i = 0, n = 1 + r.int(4); i < n; ++i) {
          lines.push(r.int(2) === 0 ? `${r.pick(commands)} ${identifier(r, vocabulary)}`
                                    : `${identifier(r, vocabulary)}(${r.pickSkewed(vocabulary)}, ${1 + r.int(500)})`);
        }
        part = "```\n" + lines.join("\n") + "\n```";
        break;
      }
      case 2:
        part = `In ${project}, \`${identifier(r, vocabulary)}\` ${r.pick(verbsForProse)} the ${r.pickSkewed(components)}: ${sentence(r, vocabulary, 6 + r.int(12))}`;
        break;
      default: {
        const sentences = [];
        for (let i = 0, n = 1 + r.int(4); i < n; ++i) sentences.push(sentence(r, vocabulary, 6 + r.int(16)));
        part = sentences.join(" ");
      }
    }
    parts.push(part);
    size += part.length + 2;
  }
  return `${heading}\n\n${parts.join("\n\n")}`;
}

/// `count` distinct memory-like sections from `vocabulary` (vocabularyOf), seeded.
export function generateSections(count, seed, vocabulary) {
  const r = makeRandom(seed);
  const memories = [];
  const seen = new Set();
  while (memories.length < count) {
    const project = r.pickSkewed(projects);
    // Lengths as memory sections have them: about lognormal, a median near 600 bytes, most from
    // 200 to 2,000, a few up to 8,000.
    const normal = Math.sqrt(-2 * Math.log(1 - r.next())) * Math.cos(2 * Math.PI * r.next());
    const bytes = Math.min(8000, Math.max(120, Math.round(600 * Math.exp(0.75 * normal))));
    const content = composeSection(r, vocabulary, project, bytes);
    const key = `${project}\n${content}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const memoryTags = [`project:${project}`];
    for (let i = 0, n = r.int(3); i < n; ++i) {
      const tag = r.pickSkewed(tags);
      if (!memoryTags.includes(tag)) memoryTags.push(tag);
    }
    memories.push({ content, type: pickType(r), tags: memoryTags, project, confidence: 0.8 });
  }
  return memories;
}
