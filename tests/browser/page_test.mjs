// The memory service's page in Debian's chromium (playwright-core, no browser downloaded): sign
// in, search (a word typed out, a word not yet whole), filter (by author and "mine" too), page,
// open with GitHub Markdown rendered by the service, edit (a conflict, an unsaved edit left),
// forget and undo, select many and tag or forget them with one undo, write a new memory, the
// state in the address, the overview's projects, export and import into a fresh service, sign
// out; hostile and pathological memories; cross-site and token-less changes refused; narrow and
// wide screens, light and dark schemes checked by axe-core; local times with their zone; the
// keyboard alone; no console errors. Each view is saved as a screenshot in TOLV_SCREENSHOT_DIR.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { chromium } from "playwright-core";

import { makeTempDir, serviceBinary, startService, systemChromium } from "./service.mjs";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const shots = process.env.TOLV_SCREENSHOT_DIR ?? path.resolve("screenshots");
mkdirSync(shots, { recursive: true });

// A REST call with the bearer key, as a client without the page makes it.
async function call(service, method, pathname, body) {
  const response = await fetch(service.url + "/api/v1/mcp" + pathname, {
    method,
    headers: { Authorization: `Bearer ${service.key}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: response.status, answer: await response.json() };
}

async function remember(service, content, { type = "plan", project = "shop", tags = ["source:memory"], key } = {}) {
  const args = { content, type, tags, confidence: 0.7 };
  if (project !== null) args.project = project;
  const { status, answer } = await call(key ? { ...service, key } : service, "POST", "/tools/call", { server: "browser-test", tool: "tolv_remember", arguments: args });
  assert.equal(status, 200, JSON.stringify(answer));
  return answer.id;
}

const HOSTILE = {
  script: "Hostile script\n\n<script>window.__pwned = 'script'</script> and text after it",
  link: "Hostile link\n\n[press me](javascript:window.__pwned='link') and [fine](https://example.org/ok)",
  img: "Hostile image\n\n<img src=x onerror=\"window.__pwned='img'\"> <b>not bold</b>",
  rtl: "שלום עולם — مرحبا بالعالم 🚀🧠\n\nنص من اليمين إلى اليسار, עברית, and emoji 👩🏽‍💻",
};

// GitHub Markdown as real memories hold it.
const RICH =
  "Release checklist\n\n| step | owner | done |\n|:-----|:-----:|----:|\n| build | ada | yes |\n| sign | bo | no |\n\n" +
  "- outer\n  - inner\n    - innermost\n- [ ] write the notes\n- [x] tag the release\n\n" +
  "This is **bold\nacross lines** and ~~struck~~ text, see https://example.org/release and www.example.com.\n\n" +
  "Read [the design](docs/design.md), [this part](#part), [run](javascript:alert(1)), [data](data:text/html,x) and [vb](vbscript:x).\n\n" +
  "```\n" + "a very long line of code ".repeat(40) + "\n```";

// The inputs that froze or broke the former renderer in the browser.
const PATHOLOGICAL = {
  backtickRuns: "Backtick runs\n\n" + Array.from({ length: 1700 }, (_, i) => "`".repeat((i % 50) + 1) + "a ").join(""),
  backticks: "Many backticks\n\nx" + "`".repeat(6000),
  quotes: "Deep quotes\n\n" + ">".repeat(20000) + " deep",
  lists: "Deep lists\n\n" + Array.from({ length: 400 }, (_, i) => "  ".repeat(i) + "- item " + i).join("\n"),
  linksAndEmphasis: "Links and emphasis\n\n" + "*a* [b](c) ".repeat(20000),
};

describe("the page", { concurrency: false }, () => {
  let service;
  let browser;
  let context;
  let page;
  const consoleErrors = [];
  const ids = {};
  let expectLeaveDialog = false;
  let expectConflict = false;
  let leaveDialogs = 0;

  const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: false });
  // Waits for `n` results whose headings all begin with `prefix`, else says what the page shows.
  const waitForResults = async (n, prefix = "") => {
    try {
      await page.waitForFunction(
        ([count, start]) => {
          const headings = [...document.querySelectorAll("#results li h2")].map((h) => h.textContent);
          return headings.length === count && headings.every((h) => h.startsWith(start));
        },
        [n, prefix],
        { timeout: 20000 },
      );
    } catch {
      const shown = await page.locator("#results li").count();
      throw new Error(`wanted ${n} results, the page shows ${shown}: ${await page.textContent("#result-info")}`);
    }
  };
  const goto = async (hash) => {
    await page.evaluate((h) => (location.hash = h), hash);
  };
  const openMemory = async (id, heading) => {
    await goto(`#/m/${id}`);
    await page.waitForFunction((h) => document.querySelector("#memory-title").textContent === h && !document.querySelector("#memory-view").hidden, heading);
  };
  // axe-core in the page (evaluated over the DevTools protocol, which the page's policy does
  // not govern): every rule of WCAG 2.1 A and AA and axe's best practices.
  const axe = async (target, name) => {
    await target.evaluate(AXE_SOURCE);
    const violations = await target.evaluate(async () => {
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } });
      return result.violations.map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(violations, [], name);
  };

  before(async () => {
    service = await startService({ extraArgs: ["--base-path", "/api/v1/mcp"] });
    // Memories of several projects, types, tags and weeks of the past.
    ids.deploy = await remember(service, "Deploy steps\n\nRun `make deploy` from the release branch, then check the health page.", { tags: ["source:memory", "ops"] });
    ids.deployAgain = await remember(service, "Deploy steps\n\nOlder: copy the build by hand.", { type: "observation", tags: ["ops"] });
    ids.markdown = await remember(
      service,
      "Cache design\n\n## Why\n\nThe cache keeps **hot** rows for *60 s*; see [the notes](https://example.org/cache).\n\n```sh\nredis-cli FLUSHALL\n<b>kept as code</b>\n```\n\n- one\n- two\n\n> a quote",
      { type: "architecture", project: "ledger", tags: ["cache"] },
    );
    ids.decision = await remember(service, "Use SQLite for the store\n\nDecided for its write-ahead log and zero setup.", { type: "decision", project: "ledger" });
    ids.bug = await remember(service, "Login loop on Safari\n\nThe session cookie was missing SameSite.", { type: "bug", project: "site", tags: ["web"] });
    ids.none = await remember(service, "A note without a project\n\nIt belongs nowhere in particular.", { type: "research", project: null, tags: [] });
    for (let i = 1; i <= 60; i++) await remember(service, `Changelog entry ${i}\n\nReleased build ${i}.`, { type: "observation", project: "archive", tags: ["changelog"] });
    for (const [name, content] of Object.entries(HOSTILE)) ids[name] = await remember(service, content, { type: "bug", project: "hostile", tags: ["<b>tag</b>"] });
    ids.huge = await remember(service, "Huge memory\n\n" + "lorem ipsum dolor sit amet ".repeat(37038), { type: "research", project: "hostile" });
    ids.rich = await remember(service, RICH, { type: "plan", project: "release", tags: ["release"] });
    for (const [name, content] of Object.entries(PATHOLOGICAL)) ids[name] = await remember(service, content, { type: "observation", project: "pathological", tags: [] });
    // A member, whose memories carry their name.
    const added = spawnSync(serviceBinary(), ["members", "add", "ada", "--db", service.dbPath], { encoding: "utf8" });
    assert.equal(added.status, 0, added.stderr);
    service.adaKey = added.stdout.split("\n")[0].trim();
    ids.ada = await remember(service, "Ada's note on queues\n\nThe queue drains at night.", { type: "observation", project: "team", tags: ["queues"], key: service.adaKey });

    browser = await chromium.launch({ executablePath: systemChromium(), args: ["--no-sandbox"] });
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    page = await context.newPage();
    page.on("console", (message) => {
      // The conflict the edit test makes on purpose answers 409, which chromium logs.
      if (expectConflict && message.text().includes("status of 409 (Conflict)")) return;
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    page.on("dialog", (dialog) => {
      if (dialog.type() === "beforeunload" && expectLeaveDialog) {
        expectLeaveDialog = false;
        leaveDialogs++;
      } else {
        consoleErrors.push("unexpected dialog: " + dialog.type() + " " + dialog.message());
      }
      dialog.dismiss();
    });
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test("signs in with the key, which stays out of the page, the URL and the storage", async () => {
    // The first view, signed in and listed, weighs under 100 KB on the wire.
    const sizes = [];
    const onResponse = (r) => sizes.push(r.request().sizes());
    page.on("response", onResponse);
    const response = await page.goto(service.url + "/");
    const csp = response.headers()["content-security-policy"];
    assert.match(csp, /script-src 'self'/);
    assert.doesNotMatch(csp, /unsafe-inline|https?:/);
    await page.locator("#key").waitFor();
    await shot("sign-in");
    await page.fill("#key", service.key);
    await page.click("#sign-in-form button[type=submit]");
    await page.locator("#results li").first().waitFor();
    page.off("response", onResponse);
    const bytes = (await Promise.all(sizes)).reduce((sum, size) => sum + size.responseBodySize + size.responseHeadersSize, 0);
    assert.ok(bytes < 100 * 1024, `the first view took ${bytes} bytes`);
    console.log(`# first view: ${sizes.length} answers, ${bytes} bytes`);
    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name === "tolv_session");
    assert.ok(session, "a session cookie");
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, "Strict");
    assert.equal(await page.evaluate(() => document.cookie), "", "the script cannot read the cookie");
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(stored, "{}{}");
    assert.ok(!page.url().includes(service.key));
    assert.ok(!(await page.content()).includes(service.key));
    assert.equal(await page.inputValue("#key"), "");
    await shot("browse");
  });

  test("answers a search as it is typed, in recall's order, with the matched words marked", async () => {
    await page.locator("#q").pressSequentially("deploy health", { delay: 30 });
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    const shown = await page.$$eval("#results li h2 a", (links) => links.map((a) => Number(a.getAttribute("href").split("/").pop().split("?")[0])));
    const { answer } = await call(service, "GET", "/memories?q=" + encodeURIComponent("deploy health") + "&limit=50");
    assert.deepEqual(shown, answer.memories.map((m) => m.id));
    assert.equal(shown[0], ids.deploy);
    const marked = await page.$$eval("#results li:first-child mark", (marks) => marks.map((m) => m.textContent.toLowerCase()));
    assert.ok(marked.includes("deploy") && marked.includes("health"), JSON.stringify(marked));
    await shot("search");
    await page.fill("#q", "");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("newest first"));
  });

  test("filters by project, type and tag, and pages on with the cursor", async () => {
    await page.selectOption("#f-project", "ledger");
    await waitForResults(2);
    await page.selectOption("#f-type", "decision");
    await waitForResults(1);
    assert.equal(await page.textContent("#results li h2"), "Use SQLite for the store");
    await page.selectOption("#f-project", "");
    await page.selectOption("#f-type", "");
    await page.fill("#f-tag", "changelog");
    await waitForResults(50, "Changelog entry");
    assert.equal(await page.isVisible("#more"), true);
    await page.click("#more");
    await waitForResults(60, "Changelog entry");
    const headings = await page.$$eval("#results li h2", (h) => h.map((x) => x.textContent));
    assert.equal(new Set(headings).size, 60, "no memory twice");
    assert.equal(headings[59], "Changelog entry 1");
    assert.equal(await page.isVisible("#more"), false);
    await page.fill("#f-tag", "");
    await waitForResults(50);
  });

  test("opens a memory with its Markdown rendered, code kept, links to http and https only", async () => {
    await goto(`#/m/${ids.markdown}`);
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Cache design");
    assert.equal(await page.textContent("#memory-body h2"), "Why", "headings start below the title's h1");
    assert.equal(await page.textContent("#memory-body strong"), "hot");
    assert.equal(await page.getAttribute("#memory-body a", "href"), "https://example.org/cache");
    assert.equal(await page.textContent("#memory-body pre code"), "redis-cli FLUSHALL\n<b>kept as code</b>");
    assert.equal(await page.locator("#memory-body b").count(), 0);
    assert.equal(await page.locator("#memory-body li").count(), 2);
    assert.equal(await page.locator("#memory-body blockquote").count(), 1);
    await shot("memory");
  });

  test("edits content, type, tags and project under the same id", async () => {
    await goto(`#/m/${ids.decision}`);
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Use SQLite for the store");
    await page.click("#edit");
    await page.fill("#e-content", "Use SQLite for the store\n\nDecided for its write-ahead log, zero setup and backups by copy.");
    await page.selectOption("#e-type", "architecture");
    await page.fill("#e-tags", "storage, sqlite");
    await page.fill("#e-project", "platform");
    await shot("edit");
    await page.click("#edit-form button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#edit-form").hidden);
    const { answer } = await call(service, "GET", `/memories/${ids.decision}`);
    assert.equal(answer.memory.type, "architecture");
    assert.deepEqual(answer.memory.tags, ["storage", "sqlite"]);
    assert.equal(answer.memory.project, "platform");
    const found = await call(service, "GET", "/memories?q=backups");
    assert.deepEqual(found.answer.memories.map((m) => m.id), [ids.decision], "re-indexed");
  });

  test("forgets after a confirmation, with an undo for a few seconds", async () => {
    await goto(`#/m/${ids.bug}`);
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Login loop on Safari");
    await page.click("#forget");
    assert.equal(await page.isVisible("#confirm-forget"), true);
    await page.click("#confirm-no");
    assert.equal((await call(service, "GET", `/memories/${ids.bug}`)).status, 200);
    await page.click("#forget");
    await page.click("#confirm-yes");
    await page.locator("#undo").waitFor();
    await page.waitForFunction(() => document.activeElement.id === "undo");
    await shot("forget-undo");
    await page.click("#undo");
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Login loop on Safari");
    assert.equal((await call(service, "GET", `/memories/${ids.bug}`)).status, 200, "undone: still stored");

    const deleted = page.waitForResponse((r) => r.request().method() === "DELETE", { timeout: 20000 });
    await page.click("#forget");
    await page.click("#confirm-yes");
    assert.equal((await deleted).status(), 200);
    assert.equal((await call(service, "GET", `/memories/${ids.bug}`)).status, 404, "forgotten once the undo time passed");
  });

  test("shows hostile memories as text and runs none of them", async () => {
    for (const name of Object.keys(HOSTILE)) {
      await goto(`#/m/${ids[name]}`);
      const heading = HOSTILE[name].split("\n")[0];
      await page.waitForFunction((h) => document.querySelector("#memory-title").textContent === h, heading);
      const text = await page.textContent("#memory-body");
      const shown = HOSTILE[name].split("\n\n")[1].replace(/\[([^\]]*)\]\(https:[^)]*\)/, "$1").replace(/^\[([^\]]*)\]\(/, "$1 (");
      assert.ok(text.includes(shown.slice(0, 12)), `${name}: ${text}`);
      assert.equal(await page.locator("#memory-body img, #memory-body script, #memory-body b").count(), 0, name);
      if (name === "link") {
        const hrefs = await page.$$eval("#memory-body a", (links) => links.map((a) => a.getAttribute("href")));
        assert.deepEqual(hrefs, ["https://example.org/ok"]);
        assert.ok(text.includes("javascript:window.__pwned='link'"), "the unsafe link stays as text");
      }
      if (name === "rtl") await shot("hostile-rtl");
    }
    await goto(`#/m/${ids.script}`);
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Hostile script");
    await shot("hostile");
    // The list shows them as text too.
    await goto("#/");
    await page.selectOption("#f-project", "hostile");
    await waitForResults(5);
    assert.equal(await page.locator("#results img, #results script:not([src]), #results b").count(), 0);
    assert.ok((await page.textContent("#results")).includes("<b>tag</b>"));
    await page.selectOption("#f-project", "");

    await goto(`#/m/${ids.huge}`);
    await page.waitForFunction(() => document.querySelector("#memory-body").textContent.length > 999000, null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => window.__pwned), undefined, "nothing ran");
  });

  test("renders GitHub Markdown: tables, nested and task lists, bold across lines, strikethrough, autolinks; other links as text", async () => {
    await openMemory(ids.rich, "Release checklist");
    assert.deepEqual(await page.$$eval("#memory-body table th", (th) => th.map((x) => x.textContent)), ["step", "owner", "done"]);
    assert.equal(await page.locator("#memory-body table tbody tr").count(), 2);
    assert.equal(await page.getAttribute("#memory-body table tbody tr td:nth-child(3)", "class"), "right");
    assert.equal(await page.textContent("#memory-body ul ul ul li"), "innermost");
    assert.equal(await page.locator("#memory-body li.task").count(), 2);
    assert.equal(await page.locator("#memory-body li.task.done").count(), 1);
    assert.ok(!(await page.textContent("#memory-body")).includes("[ ]"), "no task list shown as [ ]");
    assert.equal((await page.textContent("#memory-body strong")).replace(/\s+/g, " "), "bold across lines");
    assert.ok(!(await page.textContent("#memory-body")).includes("**"));
    assert.equal(await page.textContent("#memory-body del"), "struck");
    const links = await page.$$eval("#memory-body a", (a) => a.map((x) => [x.getAttribute("href"), x.getAttribute("rel"), x.className]));
    assert.deepEqual(links, [
      ["https://example.org/release", "noopener noreferrer nofollow", "external"],
      ["http://www.example.com", "noopener noreferrer nofollow", "external"],
    ]);
    const unlinked = await page.$$eval("#memory-body .unlinked", (s) => s.map((x) => x.textContent));
    assert.deepEqual(unlinked, ["the design (docs/design.md)", "this part (#part)", "run (javascript:alert(1))", "data (data:text/html,x)", "vb (vbscript:x)"]);
    // The wide code block scrolls from the keyboard.
    assert.equal(await page.getAttribute("#memory-body pre", "tabindex"), "0");
    await shot("memory-markdown");
  });

  test("opens the memories that froze the former renderer, each within the usual wait", async () => {
    for (const [name, content] of Object.entries(PATHOLOGICAL)) {
      await openMemory(ids[name], content.split("\n")[0]);
      await page.waitForFunction(() => document.querySelector("#memory-body").textContent.length > 100, null, { timeout: 10000 });
      assert.equal(await page.evaluate(() => document.querySelector("#memory-body").querySelectorAll("blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote blockquote").length), 0, `${name}: nesting bounded`);
    }
  });

  test("shows who wrote each memory, filters by author and by mine, honestly when nothing is left", async () => {
    await goto("#/");
    await waitForResults(50);
    assert.ok((await page.textContent("#results li:first-child .author")).startsWith("by "));
    await page.fill("#f-author", "ada");
    await waitForResults(1, "Ada's note");
    assert.equal(await page.textContent("#results li .author"), "by ada");
    await page.check("#f-mine");
    await page.waitForFunction(() => document.querySelector("#f-author").value === "owner");
    await page.waitForFunction(() => document.querySelector("#results li .author")?.textContent === "by owner (you)");
    assert.ok(page.url().includes("author=owner"));
    await page.uncheck("#f-mine");
    await page.fill("#f-author", "nobody-at-all");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent === "No memory by nobody-at-all: the filters match nothing.");
    assert.equal(await page.isVisible("#clear-filters"), true);
    await page.click("#clear-filters");
    await waitForResults(50);
    assert.equal(await page.inputValue("#f-author"), "");
    // The memory view names its author too.
    await openMemory(ids.ada, "Ada's note on queues");
    assert.equal(await page.textContent("#memory-meta .author"), "by ada");
  });

  test("shows times in the browser's zone, the zone named", async () => {
    const tokyo = await browser.newContext({ timezoneId: "Asia/Tokyo", locale: "en-US" });
    const other = await tokyo.newPage();
    other.on("console", (m) => m.type() === "error" && consoleErrors.push("tokyo: " + m.text()));
    await other.goto(service.url + "/");
    await other.fill("#key", service.key);
    await other.press("#key", "Enter");
    await other.locator("#results li time").first().waitFor();
    const [text, stored] = await other.$eval("#results li time", (t) => [t.textContent, t.getAttribute("datetime")]);
    assert.match(text, /GMT\+9/, text);
    const hour = new Intl.DateTimeFormat("en-US", { timeZone: "Asia/Tokyo", hour: "2-digit", hour12: true }).format(new Date(stored));
    assert.ok(text.includes(hour.split(" ")[0]), `${text} holds the Tokyo hour ${hour}`);
    await tokyo.close();
  });

  test("keeps the search, the filters and the open memory in the address, for a reload and a shared link", async () => {
    await goto("#/");
    await page.fill("#q", "deploy");
    await page.selectOption("#f-project", "shop");
    await page.waitForFunction(() => location.hash.includes("q=deploy") && location.hash.includes("project=shop"));
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    const listed = await page.$$eval("#results li h2", (h) => h.map((x) => x.textContent));
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    assert.equal(await page.inputValue("#q"), "deploy");
    assert.equal(await page.inputValue("#f-project"), "shop");
    assert.deepEqual(await page.$$eval("#results li h2", (h) => h.map((x) => x.textContent)), listed);
    await page.click("#results li:first-child h2 a");
    await page.waitForFunction(() => /^#\/m\/\d+\?/.test(location.hash) && !document.querySelector("#memory-view").hidden);
    const shared = page.url();
    const second = await context.newPage();
    second.on("console", (m) => m.type() === "error" && consoleErrors.push("shared: " + m.text()));
    await second.goto(shared);
    await second.waitForFunction(() => document.querySelector("#memory-title").textContent === "Deploy steps");
    await second.click("#back");
    await second.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    assert.equal(await second.inputValue("#q"), "deploy");
    await second.close();
    await goto("#/");
  });

  test("asks before an unsaved edit is dropped, and links a conflict to the other memory", async () => {
    await openMemory(ids.deployAgain, "Deploy steps");
    await page.click("#edit");
    await page.fill("#e-content", "Deploy steps\n\nA change not saved yet.");
    await page.click("#back");
    await page.locator("#leave-confirm").waitFor();
    assert.match(page.url(), new RegExp(`#/m/${ids.deployAgain}`), "the address stays");
    await shot("leave-confirm");
    await page.click("#leave-stay");
    assert.equal(await page.isVisible("#edit-form"), true);
    assert.equal(await page.inputValue("#e-content"), "Deploy steps\n\nA change not saved yet.");
    // A reload asks the browser's question.
    expectLeaveDialog = true;
    await page.reload({ waitUntil: "commit" }).catch(() => {});
    await page.waitForTimeout(300);
    assert.equal(leaveDialogs, 1, "the browser asked before the reload");
    // A change that would make it equal another memory names that memory.
    await page.fill("#e-content", "Deploy steps\n\nRun `make deploy` from the release branch, then check the health page.");
    expectConflict = true;
    await page.click("#edit-form button[type=submit]");
    await page.locator("#conflict-link").waitFor();
    expectConflict = false;
    assert.equal((await page.getAttribute("#conflict-link", "href")).split("?")[0], `#/m/${ids.deploy}`);
    await page.click("#edit-cancel");
    await page.click("#back");
    await page.waitForFunction(() => !document.querySelector("#browse-view").hidden);
    assert.equal(await page.isVisible("#leave-confirm"), false, "a cancelled edit leaves freely");
  });

  test("keeps the last results while a word is being typed, and says so when a finished word matches nothing", async () => {
    await goto("#/");
    await page.fill("#q", "");
    await waitForResults(50);
    const infos = [];
    await page.exposeFunction("__info", (text) => infos.push(text)).catch(() => {});
    await page.evaluate(() => new MutationObserver(() => window.__info(document.querySelector("#result-info").textContent)).observe(document.querySelector("#result-info"), { childList: true, characterData: true, subtree: true }));
    await page.locator("#q").pressSequentially("sqli", { delay: 60 });
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.startsWith("Still showing"));
    assert.ok((await page.locator("#results li").count()) > 0, "the last results stay");
    await page.locator("#q").pressSequentially("te", { delay: 60 });
    await page.waitForFunction(() => document.querySelector("#results li h2")?.textContent === "Use SQLite for the store");
    assert.ok(!infos.some((t) => t.startsWith("Nothing matches")), JSON.stringify(infos));
    await page.fill("#q", "sqli");
    await page.press("#q", "Enter");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.startsWith("Nothing matches the word “sqli”"));
    await page.fill("#q", "");
    await waitForResults(50);
  });

  test("filters by a tag clicked on a card", async () => {
    await goto("#/");
    await page.fill("#f-tag", "changelog");
    await waitForResults(50, "Changelog entry");
    await page.fill("#f-tag", "");
    await waitForResults(50);
    await page.fill("#q", "deploy");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    await page.click("#results li .tag:text-is('ops')");
    await page.waitForFunction(() => document.querySelector("#f-tag").value === "ops");
    await waitForResults(2, "Deploy steps");
    assert.equal(await page.inputValue("#q"), "", "a tag clicked shows that tag's memories");
    await page.fill("#f-tag", "");
    await waitForResults(50);
  });

  test("writes a new memory from the page", async () => {
    await goto("#/new");
    await page.locator("#n-content").waitFor();
    await page.fill("#n-content", "Rotate the signing key\n\nEvery **90 days**, with the runbook in docs/keys.md.");
    await page.selectOption("#n-type", "convention");
    await page.fill("#n-project", "platform");
    await page.fill("#n-tags", "security, keys");
    await shot("new");
    await page.click("#new-form button[type=submit]");
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Rotate the signing key");
    const id = Number(/#\/m\/(\d+)/.exec(page.url())[1]);
    const { answer } = await call(service, "GET", `/memories/${id}`);
    assert.equal(answer.memory.type, "convention");
    assert.equal(answer.memory.project, "platform");
    assert.deepEqual(answer.memory.tags, ["security", "keys"]);
    assert.equal(answer.memory.server, "page");
    assert.equal(answer.memory.author, "owner");
    assert.equal(await page.textContent("#memory-body strong"), "90 days");
    ids.written = id;
  });

  test("selects many, tags them and forgets them, each with one undo", async () => {
    await goto("#/?tag=changelog");
    await waitForResults(50, "Changelog entry");
    const boxes = page.locator("#results li .pick-box");
    await boxes.nth(0).click();
    await boxes.nth(4).click({ modifiers: ["Shift"] });
    await page.waitForFunction(() => document.querySelector("#bulk-count").textContent === "5 memories selected");
    assert.equal(await page.locator("#results li.picked").count(), 5);
    await page.click("#select-all");
    await page.waitForFunction(() => document.querySelector("#bulk-count").textContent === "60 memories selected");
    await shot("bulk");
    // Tag all 60, then undo.
    await page.fill("#bulk-tag", "bulk-tagged");
    await page.click("#bulk-add-tag");
    await page.waitForFunction(() => document.querySelector("#toast-text").textContent.startsWith("Tagged 60 memories"));
    let tagged = (await call(service, "GET", "/memories?tag=bulk-tagged&limit=100")).answer.memories;
    assert.equal(tagged.length, 60);
    assert.deepEqual(tagged[0].tags, ["changelog", "bulk-tagged"]);
    await page.click("#undo");
    await page.waitForFunction(() => document.querySelector("#toast-text").textContent.startsWith("Undone"));
    tagged = (await call(service, "GET", "/memories?tag=bulk-tagged&limit=100")).answer.memories;
    assert.equal(tagged.length, 0, "every memory has its old tags back");
    assert.deepEqual((await call(service, "GET", "/memories?tag=changelog&limit=1")).answer.memories[0].tags, ["changelog"]);
    // Forget three, undo; forget them again and let the undo time pass.
    await page.click("#bulk-clear");
    await waitForResults(50, "Changelog entry");
    for (const i of [0, 1, 2]) await page.locator("#results li .pick-box").nth(i).click();
    const chosen = await page.$$eval("#results li.picked", (items) => items.map((i) => Number(i.dataset.id)));
    await page.click("#bulk-forget");
    await page.click("#bulk-confirm-yes");
    await page.locator("#undo").waitFor();
    assert.equal(await page.locator("#results li.picked").count(), 0, "gone from the page at once");
    await page.click("#undo");
    await waitForResults(50, "Changelog entry");
    for (const id of chosen) assert.equal((await call(service, "GET", `/memories/${id}`)).status, 200, "undone: still stored");
    for (const i of [0, 1, 2]) await page.locator("#results li .pick-box").nth(i).click();
    let deletes = 0;
    const counted = (r) => r.request().method() === "DELETE" && deletes++;
    page.on("response", counted);
    await page.click("#bulk-forget");
    await page.click("#bulk-confirm-yes");
    await page.waitForFunction(() => document.querySelector("#toast").hidden, null, { timeout: 20000 });
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 50, null, { timeout: 20000 });
    page.off("response", counted);
    assert.equal(deletes, 3);
    for (const id of chosen) assert.equal((await call(service, "GET", `/memories/${id}`)).status, 404, "forgotten once the undo time passed");
    await goto("#/");
  });

  test("counts per project and type, with a timeline per week drawn as SVG", async () => {
    await goto("#/overview");
    await page.locator("#timeline svg rect").first().waitFor();
    assert.ok((await page.textContent("#overview-total")).includes("memories stored"));
    const projects = await page.$$eval("#by-project tbody tr", (rows) => rows.map((r) => r.textContent));
    const archive = (await call(service, "GET", "/stats")).answer.projects[0];
    assert.equal(archive.project, "archive");
    assert.ok(projects[0].startsWith("archive") && projects[0].endsWith(String(archive.count)), projects[0]);
    assert.ok((await page.locator("#by-type tbody tr").count()) >= 5);
    await shot("overview");
  });

  test("lists the headings repeated within a project", async () => {
    await goto("#/tidy");
    await page.locator("#tidy-list .group").first().waitFor();
    const groups = await page.$$eval("#tidy-list .group h3", (h) => h.map((x) => x.textContent));
    assert.deepEqual(groups, ["Deploy steps"]);
    await shot("tidy");
  });

  test("refuses a cross-site form post and a change without the CSRF token", async () => {
    const before = (await call(service, "GET", "/stats")).answer.total;
    // Without the token, from the page's own origin and with its cookie.
    const noToken = await context.request.delete(`${service.url}/page/api/memories/${ids.deploy}`, { headers: { Origin: service.url } });
    assert.equal(noToken.status(), 403);
    const wrongToken = await context.request.post(`${service.url}/page/api/import`, {
      headers: { Origin: service.url, "X-CSRF-Token": "0".repeat(64) },
      data: '{"content":"forged","type":"plan","tags":[],"confidence":0.5}',
    });
    assert.equal(wrongToken.status(), 403);
    // A form of another site, posted in the same browser.
    const evil = await context.newPage();
    await evil.route("http://evil.test/**", (route) =>
      route.fulfill({
        contentType: "text/html",
        body: `<form method="post" action="${service.url}/page/api/import" enctype="text/plain"><input name='{"content":"forged","type":"plan","tags":[],"confidence":0.5,"x":"' value='"}'></form>`,
      }),
    );
    await evil.goto("http://evil.test/");
    const posted = evil.waitForResponse((r) => r.url().endsWith("/page/api/import"));
    await evil.evaluate(() => document.forms[0].submit());
    assert.equal((await posted).status(), 403);
    await evil.close();
    assert.equal((await call(service, "GET", "/stats")).answer.total, before, "nothing stored");
    assert.equal((await call(service, "GET", `/memories/${ids.deploy}`)).status, 200, "nothing forgotten");
  });

  test("works at 375 px and at 1440 px", async () => {
    for (const width of [375, 1440]) {
      await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      for (const [hash, name] of [["#/", "browse"], [`#/m/${ids.markdown}`, "memory"], ["#/overview", "overview"]]) {
        await goto(hash);
        await page.waitForFunction((id) => !document.getElementById(id).hidden, `${name}-view`);
        if (name === "browse") {
          await page.locator("#results li").first().waitFor();
          // The header and the filters leave most of the first screen to the memories.
          const top = await page.evaluate(() => document.querySelector("#results").getBoundingClientRect().top);
          const height = width === 375 ? 812 : 900;
          assert.ok(top < height / 2, `at ${width} px the list starts ${top} px down`);
          if (width === 375) assert.ok(top < height / 3, `at 375 px the list starts ${top} px down`);
        }
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${name} at ${width} px is ${overflow} px too wide`);
        await shot(`${name}-${width}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test("exports JSON Lines and Markdown, and imports the export into a fresh service", async () => {
    await goto("#/transfer");
    await page.locator("#export-jsonl").waitFor();
    await shot("transfer");
    const temp = makeTempDir("tolv-browser-");
    const download = async (selector, name) => {
      const [file] = await Promise.all([page.waitForEvent("download"), page.click(selector)]);
      const target = path.join(temp.dir, name);
      await file.saveAs(target);
      return target;
    };
    const jsonl = await download("#export-jsonl", "memories.jsonl");
    const lines = readFileSync(jsonl, "utf8").trim().split("\n");
    const total = (await call(service, "GET", "/stats")).answer.total;
    assert.equal(lines.length, total);
    const markdown = readFileSync(await download("#export-markdown", "memories.tar"), "latin1");
    assert.equal(markdown.slice(257, 262), "ustar");
    assert.ok(markdown.includes("## Cache design"));

    const fresh = await startService({ extraArgs: ["--base-path", "/api/v1/mcp"] });
    try {
      const other = await browser.newContext();
      const second = await other.newPage();
      second.on("console", (m) => m.type() === "error" && consoleErrors.push("fresh service: " + m.text()));
      await second.goto(fresh.url + "/");
      await second.fill("#key", fresh.key);
      await second.press("#key", "Enter");
      await second.locator("#result-info").filter({ hasText: "No memories" }).waitFor();
      await second.evaluate(() => (location.hash = "#/transfer"));
      await second.setInputFiles("#import-file", jsonl);
      await second.click("#import-form button[type=submit]");
      await second.locator("#import-result").filter({ hasText: "Imported" }).waitFor({ timeout: 30000 });
      assert.equal(await second.textContent("#import-result"), `Imported: ${total} stored, 0 already there.`);
      await second.click("#import-form button[type=submit]");
      await second.locator("#import-result").filter({ hasText: "already there" }).filter({ hasText: `0 stored` }).waitFor({ timeout: 30000 });
      await other.close();
      const original = (await call(service, "GET", "/memories?limit=1000")).answer.memories;
      const copied = (await call(fresh, "GET", "/memories?limit=1000")).answer.memories;
      const shape = (m) => JSON.stringify([m.content, m.type, m.project, m.tags, m.stored_at]);
      assert.deepEqual(copied.map(shape).sort(), original.map(shape).sort());
    } finally {
      await fresh.stop();
      temp.remove();
    }
  });

  test("finds and orders hundreds of projects in the overview", async () => {
    for (let i = 0; i < 60; i++) await remember(service, `Project note ${i}\n\nOne of many projects.`, { project: `proj-${String(i).padStart(3, "0")}`, tags: [] });
    await goto("#/overview");
    await page.locator("#by-project tbody tr").first().waitFor();
    assert.equal(await page.locator("#by-project tbody tr").count(), 50, "the first fifty");
    assert.equal(await page.isVisible("#projects-more"), true);
    await page.fill("#p-filter", "proj-05");
    await page.waitForFunction(() => document.querySelectorAll("#by-project tbody tr").length === 10);
    await page.fill("#p-filter", "");
    await page.selectOption("#p-sort", "last");
    await page.waitForFunction(() => document.querySelector("#by-project tbody tr td").textContent.startsWith("proj-059"));
    await page.selectOption("#p-sort", "name");
    await page.waitForFunction(() => document.querySelector("#by-project tbody tr td").textContent.startsWith("archive"));
    await page.selectOption("#p-sort", "count");
    await page.click("#projects-more");
    assert.ok((await page.locator("#by-project tbody tr").count()) > 60);
    await shot("overview-projects");
  });

  test("is accessible in the light and the dark scheme, at both widths (axe-core)", async () => {
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      for (const width of [375, 1440]) {
        await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
        await goto("#/");
        await page.locator("#results li").first().waitFor();
        await axe(page, `browse, ${colorScheme}, ${width} px`);
        await page.locator("#results li .pick-box").first().click();
        await axe(page, `browse with a selection, ${colorScheme}, ${width} px`);
        await page.click("#bulk-clear");
        await openMemory(ids.rich, "Release checklist");
        await axe(page, `memory, ${colorScheme}, ${width} px`);
        await openMemory(ids.markdown, "Cache design");
        await axe(page, `memory with code, ${colorScheme}, ${width} px`);
        for (const [hash, view] of [["#/overview", "overview"], ["#/new", "new"], ["#/tidy", "tidy"], ["#/transfer", "transfer"]]) {
          await goto(hash);
          await page.waitForFunction((id) => !document.getElementById(id).hidden, `${view}-view`);
          if (view === "overview") await page.locator("#by-project tbody tr").first().waitFor();
          await axe(page, `${view}, ${colorScheme}, ${width} px`);
        }
        await goto(`#/m/${ids.rich}`);
        await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Release checklist");
        await shot(`memory-${colorScheme}-${width}`);
        await goto("#/");
        await page.locator("#results li").first().waitFor();
        await shot(`browse-${colorScheme}-${width}`);
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  test("is used by keyboard alone: labels on every control, a sensible focus order", async () => {
    const unlabelled = await page.$$eval("input, select, textarea", (controls) =>
      controls.filter((c) => c.type !== "hidden" && c.labels.length === 0).map((c) => c.id),
    );
    assert.deepEqual(unlabelled, []);
    const keyboard = await context.newPage();
    keyboard.on("console", (m) => m.type() === "error" && consoleErrors.push("keyboard: " + m.text()));
    await keyboard.goto(service.url + "/#/");
    await keyboard.locator("#results li").first().waitFor();
    const focused = () => keyboard.evaluate(() => document.activeElement.id || document.activeElement.getAttribute("href") || document.activeElement.tagName);
    await keyboard.keyboard.press("Tab");
    assert.equal(await focused(), "#main", "first the skip link");
    const order = [];
    for (let i = 0; i < 10; i++) {
      await keyboard.keyboard.press("Tab");
      order.push(await focused());
    }
    assert.deepEqual(order.slice(0, 10), ["#/", "nav-browse", "#/new", "#/overview", "#/tidy", "#/transfer", "sign-out", "q", "f-project", "f-type"]);
    for (const expected of ["f-tag", "f-author", "f-sort", "f-mine", "f-retired"]) {
      await keyboard.keyboard.press("Tab");
      assert.equal(await focused(), expected);
    }
    await keyboard.evaluate(() => document.activeElement.blur());
    await keyboard.keyboard.press("/");
    assert.equal(await focused(), "q");
    await keyboard.keyboard.type("sqlite");
    await keyboard.waitForFunction(() => document.querySelector("#results li h2")?.textContent === "Use SQLite for the store");
    // The search box, the seven filters, then the first card: its selection box, its link.
    for (let i = 0; i < 8; i++) await keyboard.keyboard.press("Tab");
    assert.equal(await keyboard.evaluate(() => document.activeElement.className), "pick-box");
    await keyboard.keyboard.press("Tab");
    assert.equal(await focused(), `#/m/${ids.decision}?q=sqlite`);
    await keyboard.keyboard.press("Enter");
    await keyboard.waitForFunction(() => document.activeElement.id === "memory-title");
    // Its tags (each a filter), then its actions.
    const passed = [];
    for (let i = 0; i < 5 && (await focused()) !== "edit"; i++) {
      await keyboard.keyboard.press("Tab");
      passed.push(await keyboard.evaluate(() => document.activeElement.className || document.activeElement.id));
    }
    assert.deepEqual(passed, ["tag", "tag", "edit"]);
    await keyboard.keyboard.press("Enter");
    assert.equal(await focused(), "e-content");
    await keyboard.keyboard.press("Escape");
    assert.equal(await focused(), "edit", "Escape leaves the edit");
    await keyboard.keyboard.press("Tab");
    assert.equal(await focused(), "forget");
    await keyboard.keyboard.press("Enter");
    assert.equal(await focused(), "confirm-no", "the safe choice first");
    await keyboard.keyboard.press("Escape");
    assert.equal(await focused(), "forget");
    await keyboard.close();
  });

  test("signs out, after which the session answers nothing", async () => {
    await goto("#/");
    await page.click("#sign-out");
    await page.locator("#sign-in-view").waitFor();
    assert.equal((await context.request.get(`${service.url}/page/api/stats`)).status(), 401);
    assert.equal((await page.context().cookies()).find((c) => c.name === "tolv_session"), undefined);
  });

  test("logged no console errors", () => {
    assert.deepEqual(consoleErrors, []);
  });
});
