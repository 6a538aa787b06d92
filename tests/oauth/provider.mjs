// A real identity provider for the tests: npm's oidc-provider on 127.0.0.1 over HTTPS, with a
// certificate of a throw-away CA and throw-away signing keys (RS256 and ES256), its
// development login (any user name, any password), dynamic client registration for MCP
// clients, the page's client registered up front, and JWT access tokens for the resource a
// client names (RFC 8707) with the scopes memories:read and memories:write.
import { createHash, generateKeyPairSync, randomBytes, sign as signWith, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import https from "node:https";

import Provider from "oidc-provider";

import { makeTestCertificates } from "./service.mjs";

/// The fixture's certificates (makeTestCertificates) in `dir`, and the certificate's public
/// key's SHA-256, base64, for chromium's --ignore-certificate-errors-spki-list:
/// { caFile, certFile, keyFile, spki }.
export function makeCertificates(dir) {
  const { ca, cert, key } = makeTestCertificates(dir);
  const certificate = new X509Certificate(readFileSync(cert));
  const spki = createHash("sha256").update(certificate.publicKey.export({ type: "spki", format: "der" })).digest("base64");
  return { caFile: ca, certFile: cert, keyFile: key, spki };
}

function base64url(data) {
  return Buffer.from(data).toString("base64url");
}

/// A JWT signed with `key` (a KeyObject) under `alg` and `kid`, or any header given.
export function signJwt(claims, { key, alg = "RS256", kid, header = {} }) {
  const head = { alg, typ: "at+jwt", ...(kid ? { kid } : {}), ...header };
  const input = `${base64url(JSON.stringify(head))}.${base64url(JSON.stringify(claims))}`;
  const signature = alg === "ES256" ? signWith("sha256", Buffer.from(input), { key, dsaEncoding: "ieee-p1363" })
    : signWith("sha256", Buffer.from(input), key);
  return `${input}.${base64url(signature)}`;
}

/// Starts the provider: { issuer, port, caFile, spki, rsa: {key, kid, publicPem}, stop() }.
/// `pageClient`: { client_id, client_secret, redirect_uri } of the page's confidential client.
export async function startProvider({ certificates, pageClient, accessTokenTtl = 600 }) {
  const rsa = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const ec = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const rsaJwk = { ...rsa.privateKey.export({ format: "jwk" }), kid: "rsa-1", use: "sig", alg: "RS256" };
  const ecJwk = { ...ec.privateKey.export({ format: "jwk" }), kid: "ec-1", use: "sig", alg: "ES256" };

  const server = https.createServer({
    cert: readFileSync(certificates.certFile),
    key: readFileSync(certificates.keyFile),
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  const issuer = `https://127.0.0.1:${port}`;

  const provider = new Provider(issuer, {
    clients: pageClient ? [{
      client_id: pageClient.client_id,
      client_secret: pageClient.client_secret,
      redirect_uris: [pageClient.redirect_uri],
      grant_types: ["authorization_code"],
      response_types: ["code"],
      token_endpoint_auth_method: "client_secret_basic",
    }] : [],
    jwks: { keys: [rsaJwk, ecJwk] },
    cookies: { keys: [randomBytes(16).toString("hex")] },
    findAccount: async (_ctx, id) => ({
      accountId: id,
      claims: async () => ({ sub: id, email: `${id}@team.test`, email_verified: true }),
    }),
    claims: { openid: ["sub"], email: ["email", "email_verified"] },
    scopes: ["openid", "offline_access", "email", "memories:read", "memories:write"],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      registration: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: async (_ctx, _client, oneOf) => (oneOf ? oneOf[0] : undefined),
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, resourceIndicator) => ({
          scope: "memories:read memories:write",
          audience: resourceIndicator,
          accessTokenTTL: accessTokenTtl,
          accessTokenFormat: "jwt",
          jwt: { sign: { alg: "ES256" } },
        }),
      },
    },
    ttl: { AccessToken: accessTokenTtl, AuthorizationCode: 60, IdToken: 600, Interaction: 600, Session: 3600, Grant: 3600,
      RefreshToken: 3600 },
  });
  provider.proxy = false;
  // Its development login warns on every start; the tests know.
  server.on("request", provider.callback());

  return {
    issuer,
    port,
    caFile: certificates.caFile,
    spki: certificates.spki,
    rsa: { key: rsa.privateKey, kid: "rsa-1", publicPem: rsa.publicKey.export({ type: "spki", format: "pem" }) },
    ec: { key: ec.privateKey, kid: "ec-1" },
    stop: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

/// Signs in at the provider as `login` without a browser, from an authorization URL to the
/// redirect back: follows its redirects with its cookies, fills its login form and its consent.
/// Resolves with the URL the provider sends the user back to (…?code=…&state=…).
export async function signInAt(authorizationUrl, { login, password, redirectPrefix }) {
  const cookies = new Map();
  const keep = (response) => {
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(";");
      const eq = pair.indexOf("=");
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
    }
  };
  const cookieHeader = () => [...cookies].map(([name, value]) => `${name}=${value}`).join("; ");
  let url = String(authorizationUrl);
  let body = null;
  for (let step = 0; step < 12; ++step) {
    if (url.startsWith(redirectPrefix)) return url;
    const response = await fetch(url, {
      method: body ? "POST" : "GET",
      redirect: "manual",
      headers: { cookie: cookieHeader(), ...(body ? { "content-type": "application/x-www-form-urlencoded" } : {}) },
      body,
    });
    keep(response);
    body = null;
    if (response.status >= 300 && response.status < 400) {
      url = new URL(response.headers.get("location"), url).toString();
      continue;
    }
    const html = await response.text();
    if (response.status !== 200) throw new Error(`the provider answered ${response.status}: ${html.slice(0, 300)}`);
    const action = /<form[^>]*action="([^"]+)"/.exec(html)?.[1];
    const prompt = /name="prompt" value="([^"]+)"/.exec(html)?.[1];
    if (!action || !prompt) throw new Error(`no form on the provider's page: ${html.slice(0, 300)}`);
    url = new URL(action.replaceAll("&amp;", "&"), url).toString();
    body = new URLSearchParams(prompt === "login" ? { prompt, login, password } : { prompt }).toString();
  }
  throw new Error("the sign-in did not come back");
}
