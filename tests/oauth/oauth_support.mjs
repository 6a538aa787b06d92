// What the sign-in tests share: the throw-away CA the fixture made (NODE_EXTRA_CA_CERTS names it,
// so that this process trusts the provider), a port for the service held back before it starts
// (its URL is the resource the provider and the service are told of), members added with the
// service's own command, and the check that no secret reached the service's output.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";

import { serviceBinary } from "./service.mjs";

/// The certificates of the fixture (make_certificates.mjs), in the folder beside the CA file.
export function fixtureCertificates() {
  const caFile = process.env.NODE_EXTRA_CA_CERTS;
  assert.ok(caFile, "NODE_EXTRA_CA_CERTS must name the test CA (the ctest fixture sets it)");
  const dir = path.dirname(caFile);
  return JSON.parse(readFileSync(path.join(dir, "certificates.json"), "utf8"));
}

/// A free port on 127.0.0.1: bound, read and let go, for the service to take at once.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/// `members add|remove NAME` on the database at `db`; the key a new member is shown is dropped.
export function members(db, command, name) {
  execFileSync(serviceBinary(), ["members", command, name, "--db", db], { stdio: ["ignore", "ignore", "pipe"] });
}

/// Fails when any of `secrets` (tokens, codes, keys, passwords) appears in `output`; names which
/// by its label only.
export function assertNoSecrets(output, secrets) {
  for (const [label, secret] of Object.entries(secrets)) {
    for (const value of [secret].flat()) {
      if (!value) continue;
      assert.equal(output.includes(value), false, `the service's output shows ${label}`);
      // Its first and last 16 characters, which a line cut short would still show.
      if (value.length > 40) {
        assert.equal(output.includes(value.slice(0, 16)) && output.includes(value.slice(-16)), false,
          `the service's output shows parts of ${label}`);
      }
    }
  }
}
