// The MCP SDK v2 client signing in with the team's identity provider: a built tolv-memory-service
// with --oauth-issuer naming oidc-provider (provider.mjs, over HTTPS with a throw-away CA the
// service trusts through --oauth-ca-file), reached over plain HTTP on 127.0.0.1. The client
// finds the provider from the service's 401 (its resource metadata), registers, runs the
// authorization code flow with PKCE for the service's resource, and calls tools as the member
// the token names. Then the tokens the service refuses, and that no secret reaches its log.
// Run by ctest (NODE_EXTRA_CA_CERTS names the fixture's CA).
import assert from "node:assert/strict";
import { generateKeyPairSync } from "node:crypto";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Client, StreamableHTTPClientTransport, UnauthorizedError } from "@modelcontextprotocol/client";

import { assertNoSecrets, fixtureCertificates, freePort, members } from "./oauth_support.mjs";
import { signInAt, signJwt, startProvider } from "./provider.mjs";
import { makeTempDir, startService } from "./service.mjs";

const kTimeout = { timeout: 60000 };
const kRevision = "2026-07-28";
const kPassword = "correct horse battery staple 7";

// An OAuth client that keeps everything in memory and, instead of opening a browser, keeps the
// authorization URL for the test to sign in at.
class TestAuthProvider {
  constructor(redirectUrl) {
    this.redirect = redirectUrl;
    this.saved = {};
  }
  get redirectUrl() { return this.redirect; }
  get clientMetadata() {
    return {
      client_name: "tolv oauth test",
      redirect_uris: [this.redirect],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
    };
  }
  clientInformation() { return this.saved.client; }
  saveClientInformation(client) { this.saved.client = client; }
  tokens() { return this.saved.tokens; }
  saveTokens(tokens) { this.saved.tokens = tokens; }
  redirectToAuthorization(url) { this.authorizationUrl = new URL(url); }
  saveCodeVerifier(verifier) { this.saved.verifier = verifier; }
  codeVerifier() { return this.saved.verifier; }
  saveDiscoveryState(state) { this.saved.discovery = state; }
  discoveryState() { return this.saved.discovery; }
}

function client() {
  return new Client({ name: "tolv-oauth-test", version: "1.0.0" }, { versionNegotiation: { mode: { pin: kRevision } } });
}

describe("the MCP SDK v2 client's OAuth flow against oidc-provider", () => {
  let idp;
  let service;
  let temp;
  let resource;
  const secrets = { password: kPassword };

  before(async () => {
    const certificates = fixtureCertificates();
    idp = await startProvider({ certificates });
    temp = makeTempDir("tolv-oauth-mcp-");
    const db = path.join(temp.dir, "memories.db");
    members(db, "add", "ada");  // grace is no member
    const port = await freePort();
    resource = `http://127.0.0.1:${port}`;
    service = await startService({
      dbPath: db,
      extraArgs: ["--listen", `127.0.0.1:${port}`, "--oauth-issuer", idp.issuer, "--oauth-resource", resource,
        "--oauth-ca-file", certificates.caFile],
    });
    secrets.ownerKey = service.key;
  });

  after(async () => {
    await service?.stop();
    await idp?.stop();
    temp?.remove();
  });

  test("a request without a credential is told where the resource's metadata is", kTimeout, async () => {
    const response = await fetch(`${service.url}/mcp`, {
      method: "POST",
      headers: { "content-type": "application/json", accept: "application/json, text/event-stream" },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list", params: {} }),
    });
    assert.equal(response.status, 401);
    const challenge = response.headers.get("www-authenticate");
    const metadataUrl = `${resource}/.well-known/oauth-protected-resource`;
    assert.match(challenge, /^Bearer /);
    assert.ok(challenge.includes(`resource_metadata="${metadataUrl}"`), challenge);
    assert.ok(challenge.includes('scope="memories:read memories:write"'), challenge);
    for (const url of [metadataUrl, `${metadataUrl}/mcp`]) {
      const metadata = await (await fetch(url)).json();
      assert.deepEqual(metadata.authorization_servers, [idp.issuer]);
      assert.equal(metadata.resource, resource);
      assert.deepEqual(metadata.scopes_supported, ["memories:read", "memories:write"]);
    }
    // REST says the same.
    const rest = await fetch(`${service.url}/api/v1/mcp/memories`);
    assert.equal(rest.status, 401);
    assert.ok(rest.headers.get("www-authenticate").includes(`resource_metadata="${metadataUrl}"`));
    // Keys work as they always did.
    const withKey = await fetch(`${service.url}/api/v1/mcp/memories`, { headers: { authorization: `Bearer ${service.key}` } });
    assert.equal(withKey.status, 200);
  });

  test("the client discovers the provider, signs in as ada and calls tools as ada", kTimeout, async () => {
    const auth = new TestAuthProvider("http://127.0.0.1:9/callback");
    const url = new URL(`${service.url}/mcp`);
    const first = client();
    const firstTransport = new StreamableHTTPClientTransport(url, { authProvider: auth });
    await assert.rejects(first.connect(firstTransport), UnauthorizedError);
    assert.ok(auth.authorizationUrl, "the client was sent to the provider");
    assert.equal(auth.authorizationUrl.origin, idp.issuer);
    assert.equal(auth.authorizationUrl.searchParams.get("resource"), resource, "RFC 8707's resource indicator");
    assert.equal(auth.authorizationUrl.searchParams.get("code_challenge_method"), "S256");
    assert.match(auth.authorizationUrl.searchParams.get("scope"), /memories:write/);

    const back = new URL(await signInAt(auth.authorizationUrl, { login: "ada", password: kPassword, redirectPrefix: auth.redirect }));
    const code = back.searchParams.get("code");
    assert.ok(code, `the provider sent a code back: ${back}`);
    secrets.code = code;
    assert.equal(back.searchParams.get("state"), auth.authorizationUrl.searchParams.get("state"));
    await firstTransport.finishAuth(back.searchParams);
    const tokens = auth.tokens();
    assert.ok(tokens?.access_token, "the client holds an access token");
    secrets.accessToken = tokens.access_token;
    secrets.refreshToken = tokens.refresh_token;

    const mcp = client();
    await mcp.connect(new StreamableHTTPClientTransport(url, { authProvider: auth }));
    const content = "Decision: the team signs in to the memory service with its identity provider.";
    const stored = await mcp.callTool({ name: "tolv_remember", arguments: { content, type: "decision", project: "infra" } });
    assert.notEqual(stored.isError, true, JSON.stringify(stored.content));
    const recalled = await mcp.callTool({ name: "tolv_recall", arguments: { query: "identity provider signs" } });
    assert.equal(recalled.structuredContent.results[0].id, stored.structuredContent.id);
    assert.equal(recalled.structuredContent.results[0].author, "ada", "the token's subject is the author");
    await mcp.close();
  });

  test("tokens the service refuses, each as a failed credential", kTimeout, async () => {
    assert.ok(secrets.accessToken, "the flow above gave a token");
    const now = Math.floor(Date.now() / 1000);
    const claims = (extra = {}) => ({
      iss: idp.issuer, sub: "ada", aud: resource, iat: now - 5, exp: now + 300, scope: "memories:read memories:write",
      ...extra,
    });
    const idpKey = { key: idp.rsa.key, kid: idp.rsa.kid };
    const stranger = generateKeyPairSync("rsa", { modulusLength: 2048 }).privateKey;
    const base64url = (text) => Buffer.from(text).toString("base64url");
    const { createHmac } = await import("node:crypto");
    const hmacInput = `${base64url(JSON.stringify({ alg: "HS256", kid: idp.rsa.kid }))}.${base64url(JSON.stringify(claims()))}`;
    const cases = [
      { what: "a token of the provider's for ada", token: signJwt(claims(), idpKey), status: 200 },
      { what: "for another audience", token: signJwt(claims({ aud: "http://127.0.0.1:1" }), idpKey), status: 401 },
      { what: "expired", token: signJwt(claims({ exp: now - 3600, iat: now - 7200 }), idpKey), status: 401 },
      { what: "signed by another key under the provider's kid", token: signJwt(claims(), { key: stranger, kid: idp.rsa.kid }), status: 401 },
      { what: "alg none", token: `${base64url(JSON.stringify({ alg: "none" }))}.${base64url(JSON.stringify(claims()))}.`, status: 401 },
      { what: "HMAC with the provider's RSA public key as the secret",
        token: `${hmacInput}.${createHmac("sha256", idp.rsa.publicPem).update(hmacInput).digest("base64url")}`, status: 401 },
      { what: "of another issuer", token: signJwt(claims({ iss: "https://127.0.0.1:1" }), idpKey), status: 401 },
      { what: "for grace, who is no member", token: signJwt(claims({ sub: "grace" }), idpKey), status: 403 },
    ];
    for (const { what, token, status } of cases) {
      secrets[what] = token;
      const response = await fetch(`${service.url}/api/v1/mcp/memories`, { headers: { authorization: `Bearer ${token}` } });
      assert.equal(response.status, status, what);
      if (status === 401) {
        assert.match(response.headers.get("www-authenticate"), /error="invalid_token"/, what);
      }
    }
    assert.match(service.stderr(), /refused an access token from 127\.0\.0\.1:\d+: it is meant for another resource/);
    assert.match(service.stderr(), /refused an access token from 127\.0\.0\.1:\d+: it has expired/);

    // Reading needs memories:read, writing memories:write.
    const readOnly = signJwt(claims({ scope: "memories:read" }), idpKey);
    secrets.readOnly = readOnly;
    const remember = (token) => fetch(`${service.url}/api/v1/mcp/tools/call`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({ server: "oauth-test", tool: "tolv_remember", arguments: { content: "A note of ada's.", type: "observation", tags: [], confidence: 0.8 } }),
    });
    const refused = await remember(readOnly);
    assert.equal(refused.status, 403);
    assert.equal(refused.headers.get("www-authenticate"),
      `Bearer realm="tolv-memory-service", error="insufficient_scope", scope="memories:write", resource_metadata="${resource}/.well-known/oauth-protected-resource"`);
    assert.equal((await fetch(`${service.url}/api/v1/mcp/memories`, { headers: { authorization: `Bearer ${readOnly}` } })).status, 200);
    const mcpWrite = await fetch(`${service.url}/mcp`, {
      method: "POST",
      headers: {
        authorization: `Bearer ${readOnly}`, "content-type": "application/json", accept: "application/json",
        "mcp-protocol-version": kRevision, "mcp-method": "tools/call", "mcp-name": "tolv_forget",
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "tolv_forget", arguments: { id: 1 } } }),
    });
    assert.equal(mcpWrite.status, 403, "MCP's write tool needs memories:write too");
    assert.match(mcpWrite.headers.get("www-authenticate"), /insufficient_scope/);
    assert.equal((await remember(signJwt(claims(), idpKey))).status, 200);

    // ada removed: her token from the flow is refused at once.
    const before = await fetch(`${service.url}/api/v1/mcp/memories`, { headers: { authorization: `Bearer ${secrets.accessToken}` } });
    assert.equal(before.status, 200);
    members(service.dbPath, "remove", "ada");
    const afterRemoval = await fetch(`${service.url}/api/v1/mcp/memories`, { headers: { authorization: `Bearer ${secrets.accessToken}` } });
    assert.equal(afterRemoval.status, 403, "a removed member's token");
    members(service.dbPath, "add", "ada");
  });

  test("no token, code, key or password reaches the service's output", kTimeout, () => {
    assert.ok(secrets.accessToken && secrets.code);
    assertNoSecrets(service.stderr(), secrets);
  });
});

describe("--oauth-add-members", () => {
  test("makes a member of whom the provider names, once", kTimeout, async () => {
    const certificates = fixtureCertificates();
    const idp = await startProvider({ certificates });
    const temp = makeTempDir("tolv-oauth-add-");
    const port = await freePort();
    const resource = `http://127.0.0.1:${port}`;
    const service = await startService({
      dbPath: path.join(temp.dir, "memories.db"),
      extraArgs: ["--listen", `127.0.0.1:${port}`, "--oauth-issuer", idp.issuer, "--oauth-resource", resource,
        "--oauth-add-members", "--oauth-member-claim", "email"],
      // SSL_CERT_FILE names the CA here, as it would for a provider whose CA the system lacks.
      env: { SSL_CERT_FILE: certificates.caFile },
    });
    try {
      const now = Math.floor(Date.now() / 1000);
      const token = signJwt({ iss: idp.issuer, sub: "g-7", email: "grace@team.test", email_verified: true, aud: resource,
        exp: now + 300, scope: "memories:read memories:write" }, { key: idp.ec.key, alg: "ES256", kid: idp.ec.kid });
      for (let i = 0; i < 2; ++i) {
        const stored = await fetch(`${service.url}/api/v1/mcp/tools/call`, {
          method: "POST",
          headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
          body: JSON.stringify({ server: "oauth-test", tool: "tolv_remember", arguments: { content: `Grace's note ${i}.`, type: "observation", tags: [], confidence: 0.8 } }),
        });
        assert.equal(stored.status, 200, await stored.text());
      }
      const listed = await (await fetch(`${service.url}/api/v1/mcp/memories?author=grace%40team.test`,
        { headers: { authorization: `Bearer ${service.key}` } })).json();
      assert.equal(listed.memories.length, 2);
      assertNoSecrets(service.stderr(), { token, ownerKey: service.key });
    } finally {
      await service.stop();
      await idp.stop();
      temp.remove();
    }
  });
});
