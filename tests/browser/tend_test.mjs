// The page's views for tending many memories, in Debian's chromium (playwright-core): the memories
// without a project as a filter, listings and searches in stored or updated order, a search's
// count past 1,000 and its pages, the overview's projects by their last change and its weeks by
// either time, tidy's groups (the same heading, nearly the same text) compared side by side,
// forgotten or kept (and kept across a reload until one changes), a memory's earlier versions
// and a retired memory restored; at 375 and 1440 px, by keyboard where it matters, checked by
// axe-core in both schemes, with no console errors.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { chromium } from "playwright-core";

import { startService, systemChromium } from "./service.mjs";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const shots = process.env.TOLV_SCREENSHOT_DIR ?? path.resolve("screenshots");
mkdirSync(shots, { recursive: true });

async function call(service, method, pathname, body, type = "application/json") {
  const response = await fetch(service.url + "/api/v1/mcp" + pathname, {
    method,
    headers: { Authorization: `Bearer ${service.key}`, "Content-Type": type },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  return { status: response.status, answer: await response.json() };
}

async function remember(service, content, { type = "plan", project = "shop", tags = [] } = {}) {
  const args = { content, type, tags, confidence: 0.7 };
  if (project !== null) args.project = project;
  const { status, answer } = await call(service, "POST", "/tools/call", { server: "browser-test", tool: "tolv_remember", arguments: args });
  assert.equal(status, 200, JSON.stringify(answer));
  return answer.id;
}

const DEPLOY =
  "Deploy steps\n\nRun make deploy from the release branch, then check the health page and the error rate for ten minutes " +
  "before announcing the release in the team channel.\n\nKeep the old build for a day.";

describe("tending many memories", { concurrency: false }, () => {
  let service;
  let browser;
  let context;
  let page;
  const consoleErrors = [];
  const ids = {};

  const shot = (name) => page.screenshot({ path: path.join(shots, `tend-${name}.png`), fullPage: false });
  const goto = (hash) => page.evaluate((h) => (location.hash = h), hash);
  const info = () => page.textContent("#result-info");
  const headings = () => page.$$eval("#results li h2", (h) => h.map((x) => x.textContent));
  const axe = async (name) => {
    await page.evaluate(AXE_SOURCE);
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] } });
      return result.violations.map((v) => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
    });
    assert.deepEqual(violations, [], name);
  };
  const noOverflow = async (name) => {
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.ok(overflow <= 0, `${name} is ${overflow} px too wide`);
  };
  const openTidy = async (by) => {
    await goto(`#/tidy?by=${by}&project=shop`);
    await page.waitForFunction((b) => !document.querySelector("#tidy-view").hidden && document.querySelector("#tidy-by").value === b && document.querySelector("#tidy-info").textContent !== "", by);
  };

  before(async () => {
    service = await startService({ extraArgs: ["--base-path", "/api/v1/mcp"] });
    ids.deploy = await remember(service, DEPLOY);
    ids.deployCopy = await remember(service, DEPLOY.replace("for a day", "for a week") + "\n\nRoll back with make rollback.", { type: "observation" });
    ids.cache = await remember(service, "Cache design\n\nHot rows stay for sixty seconds.\n\n```sh\nredis-cli FLUSHALL\n```", { type: "architecture" });
    ids.cacheAgain = await remember(service, "Cache design\n\nA different text under the same heading line.", { type: "decision" });
    ids.loose = await remember(service, "A loose thought\n\nIt belongs to no project.", { project: null, type: "research" });
    ids.looseToo = await remember(service, "Another loose thought\n\nNo project either.", { project: null, type: "research" });
    ids.oldProject = await remember(service, "Ledger notes\n\nThe first project stored.", { project: "ledger" });
    // 1,001 memories holding the word "widget", imported at once.
    const lines = [];
    for (let i = 0; i < 1001; i++) {
      lines.push(JSON.stringify({ server: "import", type: "observation", content: `Widget note ${i}\n\nThe widget number ${i}.`, tags: ["bulk"], confidence: 0.5, project: "bulk", stored_at: `2026-01-${String(1 + (i % 28)).padStart(2, "0")}T10:00:00.000Z` }));
    }
    const imported = await call(service, "POST", "/import", lines.join("\n"), "application/x-ndjson");
    assert.equal(imported.status, 200, JSON.stringify(imported.answer));
    // Two files mirrored, then one of them without its second section: that memory is retired.
    const file = (name, headings) => ({ files: [{ server: "browser-test", kind: "memory", project: "notes", path: `-home-ann-notes/memory/${name}`, tags: [], sections: headings.map((h) => ({ heading: h, content: `${h}\n\nText of ${h}.`, type: "plan" })) }] });
    for (const [name, kept, gone, key] of [["a.md", "Alpha section", "Beta section", "retired"], ["b.md", "Gamma section", "Delta section", "retiredToo"]]) {
      assert.equal((await call(service, "POST", "/mirror", file(name, [kept, gone]))).status, 200);
      const mirrored = await call(service, "POST", "/mirror", file(name, [kept]));
      ids[key] = mirrored.answer.files[0].retired[0];
      assert.ok(ids[key], JSON.stringify(mirrored.answer));
    }

    browser = await chromium.launch({ executablePath: systemChromium(), args: ["--no-sandbox"] });
    context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    page = await context.newPage();
    page.on("console", (message) => {
      // A keep refused as stale answers 409 on purpose, which chromium logs.
      if (message.type() === "error" && !message.text().includes("status of 409 (Conflict)")) consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    await page.goto(service.url + "/");
    await page.fill("#key", service.key);
    await page.press("#key", "Enter");
    await page.locator("#results li").first().waitFor();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  test("filters the memories without a project, and says when the filters match nothing", async () => {
    await page.selectOption("#f-project", "\u0000none");
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 2);
    assert.deepEqual(await headings(), ["Another loose thought", "A loose thought"]);
    assert.ok(page.url().includes("no_project=1"), page.url());
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 2);
    assert.equal(await page.inputValue("#f-project"), "\u0000none", "the address keeps it");
    await page.fill("#f-tag", "no-such-tag");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("match nothing"));
    assert.equal(await info(), "No memory without a project, tagged “no-such-tag”: the filters match nothing.");
    assert.equal(await page.isVisible("#clear-filters"), true);
    await page.click("#clear-filters");
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 50);
  });

  test("orders a listing and a search by stored or updated time, and pages on in that order", async () => {
    // The oldest memory changes now: first when ordered by the last change.
    const changed = await call(service, "PATCH", `/memories/${ids.oldProject}`, { content: "Ledger notes\n\nThe first project stored, changed." });
    assert.equal(changed.status, 200);
    await goto("#/");
    await page.selectOption("#f-sort", "updated");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("last changed first"));
    assert.equal((await headings())[0], "Ledger notes");
    assert.ok(page.url().includes("sort=updated"));
    await page.click("#more");
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 100);
    const ids100 = await page.$$eval("#results li", (items) => items.map((i) => i.dataset.id));
    assert.equal(new Set(ids100).size, 100, "no memory twice across the pages");
    await page.selectOption("#f-sort", "");
    await page.fill("#q", "deploy");
    await page.press("#q", "Enter");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    await page.selectOption("#f-sort", "newest");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("newest first"));
    const shown = await page.$$eval("#results li", (items) => items.map((i) => Number(i.dataset.id)));
    assert.deepEqual(shown, [ids.deployCopy, ids.deploy]);
    await page.selectOption("#f-sort", "");
    await page.fill("#q", "");
    await page.press("#q", "Enter");
  });

  test("counts a search past 1,000 as more than 1,000 and pages down to its 1,000th match", async () => {
    await goto("#/?q=widget");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("best first"));
    assert.equal(await info(), "50 of more than 1,000 memories match, best first.");
    for (let pageNo = 2; pageNo <= 20; pageNo++) {
      await page.click("#more");
      await page.waitForFunction((n) => document.querySelectorAll("#results li").length === n * 50, pageNo, { timeout: 20000 });
    }
    assert.equal(await page.isVisible("#more"), false);
    assert.ok((await info()).includes("A search pages through its best 1,000: add a word or a filter to reach the others."), await info());
    const shown = await page.$$eval("#results li", (items) => items.map((i) => i.dataset.id));
    assert.equal(new Set(shown).size, 1000);
    await goto("#/");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("newest first"));
  });

  test("orders hundreds of projects by their last change, and counts the weeks by either time", async () => {
    await goto("#/overview");
    await page.locator("#by-project tbody tr").first().waitFor();
    await page.selectOption("#p-sort", "updated");
    await page.waitForFunction(() => document.querySelector("#by-project tbody tr td").textContent.startsWith("ledger"));
    assert.equal(await page.textContent("#p-when"), "Last changed");
    await page.selectOption("#p-sort", "last");
    await page.waitForFunction(() => !document.querySelector("#by-project tbody tr td").textContent.startsWith("ledger"));
    assert.equal(await page.textContent("#p-when"), "Latest stored");
    const stored = await page.textContent("#timeline-title");
    assert.match(stored, /^Memories stored per week/);
    await page.selectOption("#t-by", "updated");
    await page.waitForFunction(() => document.querySelector("#timeline-title")?.textContent.startsWith("Memories last changed per week"));
    // The row of no project leads to its memories.
    await page.fill("#p-filter", "no project");
    await page.click("#by-project tbody button:text-is('no project')");
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 2);
    assert.equal(await page.inputValue("#f-project"), "\u0000none");
    await goto("#/overview");
    await page.fill("#p-filter", "");
    for (const width of [375, 1440]) {
      await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await goto("#/overview");
      await page.locator("#timeline svg").waitFor();
      await noOverflow(`the overview at ${width} px`);
      await shot(`overview-${width}`);
    }
  });

  test("groups near-duplicates, compares two side by side and keeps the group until one changes", async () => {
    await openTidy("headings");
    const byHeading = await page.$$eval("#tidy-list .group h3", (h) => h.map((x) => x.textContent));
    assert.deepEqual(byHeading.sort(), ["Cache design", "Deploy steps"]);
    await openTidy("similar");
    await page.locator("#tidy-list .group").first().waitFor();
    assert.equal(await page.locator("#tidy-list .group").count(), 1, "the same heading with another text is no near-duplicate");
    assert.match(await page.textContent("#tidy-list .group h3"), /^Nearly the same text, \d+% alike$/);
    for (const width of [1440, 375]) {
      await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await page.click("#tidy-list .compare-button");
      await page.locator("#compare-sides .side").nth(1).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "compare");
      assert.equal(await page.textContent("#compare-title"), `Memory #${ids.deployCopy} and memory #${ids.deploy}`);
      assert.deepEqual(await page.$$eval("#compare-sides .left del", (d) => d.map((x) => x.textContent)), ["Keep the old build for a week.", "\u00a0", "Roll back with make rollback."]);
      assert.deepEqual(await page.$$eval("#compare-sides .right ins", (d) => d.map((x) => x.textContent)), ["Keep the old build for a day."]);
      const [left, right] = await page.$$eval("#compare-sides .side", (s) => s.map((x) => x.getBoundingClientRect().toJSON()));
      if (width === 1440) assert.ok(Math.abs(left.top - right.top) < 2 && right.left > left.right, "side by side");
      else assert.ok(right.top >= left.bottom, "one above the other on a phone");
      await noOverflow(`tidy's comparison at ${width} px`);
      await shot(`compare-${width}`);
      await page.click("#compare-close");
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.click("#tidy-list .keep-button");
    await page.waitForFunction(() => document.querySelector("#toast-text").textContent.startsWith("Kept 2 memories"));
    assert.equal(await page.locator("#tidy-list .group").count(), 0);
    // Kept in the store: after a reload, and in the headings' groups too.
    await page.reload();
    await page.waitForFunction(() => document.querySelector("#tidy-info").textContent.includes("1 group is kept as they are"));
    assert.equal(await page.locator("#tidy-list .group").count(), 0);
    await openTidy("headings");
    assert.deepEqual(await page.$$eval("#tidy-list .group h3", (h) => h.map((x) => x.textContent)), ["Cache design"]);
    // One of them changes: the group is back.
    await call(service, "PATCH", `/memories/${ids.deploy}`, { content: DEPLOY + "\n\nAsk before a Friday deploy." });
    await openTidy("similar");
    await page.locator("#tidy-list .group").first().waitFor();
  });

  test("forgets one of a group from the comparison, by keyboard alone, with an undo", async () => {
    await openTidy("similar");
    await page.locator("#tidy-list .compare-button").focus();
    await page.keyboard.press("Enter");
    await page.locator("#compare-sides .side").nth(1).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "compare", "the comparison takes the focus");
    // Its sides scroll from the keyboard, then each side's forget.
    const order = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement.getAttribute("aria-label") || document.activeElement.textContent));
    }
    assert.deepEqual(order, [`#${ids.deployCopy}`, `The text of memory #${ids.deployCopy}`, `Forget #${ids.deployCopy}`, `#${ids.deploy}`]);
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.activeElement.id === "undo");
    assert.equal(await page.locator("#tidy-list .group").count(), 0, "a group of one is no group");
    await page.keyboard.press("Enter");
    await page.locator("#tidy-list .group").first().waitFor();
    assert.equal((await call(service, "GET", `/memories/${ids.deployCopy}`)).status, 200, "undone: still stored");
  });

  test("shows a memory's earlier versions and restores one", async () => {
    await goto(`#/m/${ids.deploy}`);
    await page.waitForFunction(() => document.querySelector("#history h2")?.textContent === "Earlier versions (1)");
    await page.click("#history summary");
    assert.equal(await page.textContent("#history .revision-text"), DEPLOY);
    await page.click("#history .revision button");
    await page.waitForFunction(() => document.querySelector("#toast-text").textContent.startsWith("Restored the earlier version"));
    await page.waitForFunction(() => document.querySelector("#history h2")?.textContent === "Earlier versions (2)");
    assert.equal((await call(service, "GET", `/memories/${ids.deploy}`)).answer.memory.content, DEPLOY);
    // The code block is a named region that scrolls from the keyboard.
    await goto(`#/m/${ids.cache}`);
    await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Cache design");
    assert.deepEqual(await page.$eval("#memory-body pre", (p) => [p.tabIndex, p.getAttribute("role"), p.getAttribute("aria-label")]), [0, "region", "Code block 1, sh"]);
  });

  test("lists retired memories and restores one from its view", async () => {
    await goto("#/");
    await page.check("#f-retired");
    await page.waitForFunction(() => document.querySelector("#result-info").textContent.includes("retired, newest first"));
    assert.deepEqual(await headings(), ["Delta section", "Beta section"]);
    assert.ok((await page.textContent("#results li .retired")).startsWith("retired "));
    await page.click("#results li:nth-child(2) h2 a");
    await page.waitForFunction(() => !document.querySelector("#retired-note").hidden);
    await shot("retired");
    await page.click("#restore");
    await page.waitForFunction(() => document.querySelector("#toast-text").textContent === "Restored: it is live again.");
    assert.equal(await page.isVisible("#retired-note"), false);
    assert.equal((await call(service, "GET", `/memories/${ids.retired}`)).answer.memory.retired_at, undefined);
    await goto("#/?retired=1");
    await page.waitForFunction(() => document.querySelectorAll("#results li").length === 1);
    assert.deepEqual(await headings(), ["Delta section"]);
    await page.uncheck("#f-retired");
  });

  test("is accessible in both schemes at both widths (axe-core)", async () => {
    for (const colorScheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme });
      for (const width of [375, 1440]) {
        await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
        await openTidy("similar");
        await page.click("#tidy-list .compare-button");
        await page.locator("#compare-sides .side").nth(1).waitFor();
        await axe(`tidy with a comparison, ${colorScheme}, ${width} px`);
        await goto(`#/m/${ids.deploy}`);
        await page.waitForFunction(() => !document.querySelector("#history").hidden);
        await page.click("#history summary >> nth=0");
        await axe(`a memory with its versions, ${colorScheme}, ${width} px`);
        await goto(`#/m/${ids.cache}`);
        await page.waitForFunction(() => document.querySelector("#memory-title").textContent === "Cache design");
        await axe(`a memory with code, ${colorScheme}, ${width} px`);
        await goto(`#/m/${ids.retiredToo}`);
        await page.waitForFunction(() => !document.querySelector("#retired-note").hidden);
        await axe(`a retired memory, ${colorScheme}, ${width} px`);
        await goto("#/overview");
        await page.locator("#timeline svg").waitFor();
        await axe(`the overview, ${colorScheme}, ${width} px`);
        await goto("#/?sort=updated&retired=1");
        await page.locator("#results li").first().waitFor();
        await axe(`retired memories, ${colorScheme}, ${width} px`);
      }
    }
    await page.emulateMedia({ colorScheme: "light" });
  });

  test("logged no console errors", () => {
    assert.deepEqual(consoleErrors, []);
  });
});
