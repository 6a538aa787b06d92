// The page's sign-in with the team's identity provider, in Debian's chromium (playwright-core, no
// browser downloaded): the page offers "Sign in with …", the provider's own login and consent
// pages are filled in, the service exchanges the code (over HTTPS, trusting the throw-away CA
// through SSL_CERT_FILE) and opens a session of the member the ID token names. A removed
// member's session ends at once; someone who is no member, a sign-in whose state is not the
// browser's, and a callback of no sign-in are refused; no code, secret or password reaches the
// service's output. Run by ctest (NODE_EXTRA_CA_CERTS names the fixture's CA).
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { chromium } from "playwright-core";

import { assertNoSecrets, fixtureCertificates, freePort, members } from "./oauth_support.mjs";
import { startProvider } from "./provider.mjs";
import { generateKey, makeTempDir, startService, systemChromium } from "./service.mjs";

const kTimeout = { timeout: 60000 };
const kPassword = "page password 31 wombats";
const shots = process.env.TOLV_SCREENSHOT_DIR ?? path.resolve("screenshots");
mkdirSync(shots, { recursive: true });

describe("the page signs in with the provider", () => {
  let idp;
  let service;
  let temp;
  let browser;
  const secrets = { password: kPassword };
  const codes = [];
  const consoleErrors = [];

  before(async () => {
    const certificates = fixtureCertificates();
    temp = makeTempDir("tolv-oauth-page-");
    const port = await freePort();
    const origin = `http://127.0.0.1:${port}`;
    const clientSecret = generateKey();
    secrets.clientSecret = clientSecret;
    idp = await startProvider({
      certificates,
      pageClient: { client_id: "tolv-page", client_secret: clientSecret, redirect_uri: `${origin}/page/oidc/callback` },
    });
    const secretFile = path.join(temp.dir, "client-secret");
    writeFileSync(secretFile, `${clientSecret}\n`);
    chmodSync(secretFile, 0o600);
    const db = path.join(temp.dir, "memories.db");
    members(db, "add", "ada");
    service = await startService({
      dbPath: db,
      extraArgs: ["--listen", `127.0.0.1:${port}`, "--oauth-issuer", idp.issuer, "--oauth-resource", origin,
        "--oidc-client-id", "tolv-page", "--oidc-client-secret-file", secretFile],
      env: { SSL_CERT_FILE: certificates.caFile },
    });
    secrets.ownerKey = service.key;
    // The provider's certificate alone is taken as it is (its CA is no system CA).
    browser = await chromium.launch({
      executablePath: systemChromium(),
      args: [`--ignore-certificate-errors-spki-list=${certificates.spki}`, ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
    });
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await idp?.stop();
    temp?.remove();
  });

  async function newPage() {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.pathname === "/page/oidc/callback" && url.searchParams.get("code")) codes.push(url.searchParams.get("code"));
    });
    return { context, page };
  }

  // From the page's button through the provider's login and consent, back to the page.
  async function signInWithProvider(page, login) {
    await page.goto(service.url + "/");
    const button = page.locator("#sign-in-with");
    await button.waitFor();
    assert.equal(await button.textContent(), `Sign in with 127.0.0.1:${idp.port}`);
    await button.click();
    await page.waitForURL((url) => url.origin === idp.issuer);
    await page.fill('input[name="login"]', login);
    await page.fill('input[name="password"]', kPassword);
    await page.click('button[type="submit"]');
    await page.waitForSelector('button:has-text("Continue")');
    await page.click('button:has-text("Continue")');
    await page.waitForURL((url) => url.origin === service.url);
  }

  test("ada signs in with the provider, stores as ada, and is signed out once removed", kTimeout, async () => {
    const { context, page } = await newPage();
    await signInWithProvider(page, "ada");
    await page.locator("#browse-view").waitFor();
    assert.equal(new URL(page.url()).search, "", "the callback's code and state are not left in the address");
    const session = await page.evaluate(async () => (await fetch("/page/session")).json());
    assert.equal(session.signed_in, true);
    assert.equal(session.name, "ada");
    assert.equal(session.owner, false);
    await page.screenshot({ path: path.join(shots, "oidc-signed-in.png") });

    const cookies = await context.cookies(service.url);
    const cookie = cookies.find((c) => c.name === "tolv_session");
    assert.ok(cookie, "the session cookie is set");
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, "Strict");
    assert.equal(cookies.some((c) => c.name === "tolv_oidc"), false, "the sign-in's cookie is cleared");
    assert.equal(await page.evaluate(() => document.cookie), "", "the page's script sees no cookie");

    const stored = await page.evaluate(async (csrf) => {
      const response = await fetch("/page/api/tools/call", {
        method: "POST",
        headers: { "content-type": "application/json", "x-csrf-token": csrf },
        body: JSON.stringify({ server: "page", tool: "tolv_remember", arguments: { content: "Ada signed in with the provider.", type: "observation", tags: [], confidence: 0.8 } }),
      });
      return { status: response.status, answer: await response.json() };
    }, session.csrf);
    assert.equal(stored.status, 200, JSON.stringify(stored.answer));
    const memory = await (await fetch(`${service.url}/api/v1/mcp/memories/${stored.answer.id}`,
      { headers: { authorization: `Bearer ${service.key}` } })).json();
    assert.equal(memory.memory.author, "ada");

    members(service.dbPath, "remove", "ada");
    await page.reload();
    await page.locator("#sign-in-view").waitFor();
    const ended = await page.evaluate(async () => (await fetch("/page/session")).json());
    assert.equal(ended.signed_in, false, "a removed member's session ends at once");
    members(service.dbPath, "add", "ada");
    await context.close();
  });

  test("someone the provider knows but who is no member is told so", kTimeout, async () => {
    const { context, page } = await newPage();
    await signInWithProvider(page, "grace");
    await page.locator("#sign-in-view").waitFor();
    assert.match(await page.locator("#sign-in-error").textContent(), /not a member/);
    assert.equal(new URL(page.url()).search, "");
    const session = await page.evaluate(async () => (await fetch("/page/session")).json());
    assert.equal(session.signed_in, false);
    await page.screenshot({ path: path.join(shots, "oidc-not-member.png") });
    await context.close();
  });

  test("a callback whose state is not the browser's sign-in, or of no sign-in, opens nothing", kTimeout, async () => {
    const { context, page } = await newPage();
    // A sign-in begins (its cookie set), then a callback arrives with another state.
    await page.goto(service.url + "/page/oidc/start");
    await page.waitForURL((url) => url.origin === idp.issuer);
    const state = new URL(page.url()).searchParams.get("state") ?? "";
    await page.goto(`${service.url}/page/oidc/callback?code=forged-code&state=${"0".repeat(64)}`);
    await page.locator("#sign-in-view").waitFor();
    assert.match(await page.locator("#sign-in-error").textContent(), /did not complete/);
    // The state was taken once: the real one no longer works either.
    await page.goto(`${service.url}/page/oidc/callback?code=forged-code&state=${state}`);
    await page.locator("#sign-in-view").waitFor();
    assert.equal((await page.evaluate(async () => (await fetch("/page/session")).json())).signed_in, false);
    await context.close();
    // A fresh browser with no sign-in under way.
    const response = await fetch(`${service.url}/page/oidc/callback?code=x&state=y`, { redirect: "manual" });
    assert.equal(response.status, 303);
    assert.equal(response.headers.get("location"), "/?signin=failed");
    assert.match(service.stderr(), /page sign-in with https:\/\/127\.0\.0\.1:\d+ refused: the state is not this sign-in's/);
  });

  test("the sign-in's redirect carries state, nonce and PKCE, and its cookie is Lax and HttpOnly", kTimeout, async () => {
    const response = await fetch(`${service.url}/page/oidc/start`, { redirect: "manual" });
    assert.equal(response.status, 302);
    const location = new URL(response.headers.get("location"));
    assert.equal(location.origin + location.pathname, `${idp.issuer}/auth`);
    for (const name of ["state", "nonce", "code_challenge"]) assert.match(location.searchParams.get(name), /^[\w-]{43,}$/, name);
    assert.equal(location.searchParams.get("code_challenge_method"), "S256");
    assert.equal(location.searchParams.get("client_id"), "tolv-page");
    assert.equal(location.searchParams.get("redirect_uri"), `${service.url}/page/oidc/callback`);
    const cookie = response.headers.get("set-cookie");
    assert.match(cookie, /^tolv_oidc=[0-9a-f]{64}; Path=\/page\/oidc\/; HttpOnly; SameSite=Lax; Max-Age=600$/);
  });

  test("no code, secret, key or password reaches the service's output", kTimeout, () => {
    assert.ok(codes.length >= 2, "the provider sent codes back");
    assertNoSecrets(service.stderr(), { ...secrets, codes });
    assert.deepEqual(consoleErrors, []);
  });
});
