// The memory service's page in Debian's chromium (playwright-core, no browser downloaded): sign
// in, search, filter, page, open, edit, forget and undo, export and import into a fresh service,
// sign out; hostile memories shown as text; cross-site and token-less changes refused; narrow
// and wide screens; the keyboard alone; no console errors. Each view is saved as a screenshot in
// TOLV_SCREENSHOT_DIR.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

import { makeTempDir, startService } from "./service.mjs";

const shots = process.env.TOLV_SCREENSHOT_DIR ?? path.resolve("screenshots");
mkdirSync(shots, { recursive: true });

// The chromium on PATH: the system's browser, never one fetched for the test.
function systemChromium() {
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const file = path.join(dir, name);
      try {
        accessSync(file, constants.X_OK);
        if (statSync(file).isFile()) return file;
      } catch {}
    }
  }
  throw new Error("chromium is not on PATH: run tools/deps.sh");
}

// A REST call with the bearer key, as a client without the page makes it.
async function call(service, method, pathname, body) {
  const response = await fetch(service.url + "/api/v1/mcp" + pathname, {
    method,
    headers: { Authorization: `Bearer ${service.key}`, "Content-Type": "application/json" },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: response.status, answer: await response.json() };
}

async function remember(service, content, { type = "plan", project = "shop", tags = ["source:memory"] } = {}) {
  const args = { content, type, tags, confidence: 0.7 };
  if (project !== null) args.project = project;
  const { status, answer } = await call(service, "POST", "/tools/call", { server: "browser-test", tool: "tolv_remember", arguments: args });
  assert.equal(status, 200, JSON.stringify(answer));
  return answer.id;
}

const HOSTILE = {
  script: "Hostile script\n\n<script>window.__pwned = 'script'</script> and text after it",
  link: "Hostile link\n\n[press me](javascript:window.__pwned='link') and [fine](https://example.org/ok)",
  img: "Hostile image\n\n<img src=x onerror=\"window.__pwned='img'\"> <b>not bold</b>",
  rtl: "שלום עולם — مرحبا بالعالم 🚀🧠\n\nنص من اليمين إلى اليسار, עברית, and emoji 👩🏽‍💻",
};

describe("the page", { concurrency: false }, () => {
  let service;
  let browser;
  let context;
  let page;
  const consoleErrors = [];
  const ids = {};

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

    browser = await chromium.launch({ executablePath: systemChromium(), args: ["--no-sandbox"] });
    context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    page = await context.newPage();
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    page.on("dialog", (dialog) => {
      consoleErrors.push("unexpected dialog: " + dialog.message());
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
    const shown = await page.$$eval("#results li h2 a", (links) => links.map((a) => Number(a.getAttribute("href").split("/").pop())));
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
    assert.equal(await page.textContent("#memory-body h3"), "Why");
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
      assert.ok(text.includes(HOSTILE[name].split("\n\n")[1].replace(/\[([^\]]*)\]\(https:[^)]*\)/, "$1").slice(0, 12)), `${name}: ${text}`);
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

  test("counts per project and type, with a timeline per week drawn as SVG", async () => {
    await goto("#/overview");
    await page.locator("#timeline svg rect").first().waitFor();
    assert.ok((await page.textContent("#overview-total")).includes("memories stored"));
    const projects = await page.$$eval("#by-project tbody tr", (rows) => rows.map((r) => r.textContent));
    assert.ok(projects[0].startsWith("archive") && projects[0].endsWith("60"), projects[0]);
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
        if (name === "browse") await page.locator("#results li").first().waitFor();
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
    assert.deepEqual(order.slice(0, 10), ["#/", "#/", "#/overview", "#/tidy", "#/transfer", "sign-out", "q", "f-project", "f-type", "f-tag"]);
    await keyboard.evaluate(() => document.activeElement.blur());
    await keyboard.keyboard.press("/");
    assert.equal(await focused(), "q");
    await keyboard.keyboard.type("sqlite");
    await keyboard.waitForFunction(() => document.querySelector("#results li h2")?.textContent === "Use SQLite for the store");
    for (let i = 0; i < 4; i++) await keyboard.keyboard.press("Tab");
    assert.equal(await focused(), `#/m/${ids.decision}`);
    await keyboard.keyboard.press("Enter");
    await keyboard.waitForFunction(() => document.activeElement.id === "memory-title");
    await keyboard.keyboard.press("Tab");
    assert.equal(await focused(), "edit");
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
