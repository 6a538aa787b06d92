// Starts a built tolv-memory-service on a free loopback port with a database in a fresh temporary
// folder, for the MCP client tests, the conformance run and the recall benchmark.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { accessSync, chmodSync, constants, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

/// The binary under test: TOLV_MEMORY_SERVICE_BINARY, else the one of the build folder these
/// scripts are copied into (BUILD/tests/mcp).
export function serviceBinary() {
  const fromEnv = process.env.TOLV_MEMORY_SERVICE_BINARY;
  if (fromEnv) return fromEnv;
  return path.resolve(import.meta.dirname, "../../bin/tolv-memory-service");
}

/// A fresh folder under the system's temporary folder; `remove()` deletes it.
export function makeTempDir(prefix = "tolv-mcp-") {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/// A CA and a certificate for 127.0.0.1 and localhost signed by it, made with the openssl command
/// line in `dir`: { ca, cert, key } (the files).
export function makeTestCertificates(dir) {
  const config = path.join(dir, "openssl.cnf");
  writeFileSync(config, [
    "[req]", "distinguished_name = dn", "prompt = no", "[dn]", "CN = tolv test",
    "[ca_ext]", "basicConstraints = critical,CA:TRUE", "keyUsage = critical,keyCertSign,cRLSign",
    "subjectKeyIdentifier = hash",
    "[server_ext]", "basicConstraints = CA:FALSE", "keyUsage = critical,digitalSignature",
    "extendedKeyUsage = serverAuth", "subjectAltName = DNS:localhost,IP:127.0.0.1",
    "subjectKeyIdentifier = hash", "authorityKeyIdentifier = keyid", "",
  ].join("\n"));
  const file = (name) => path.join(dir, name);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const openssl = (args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  openssl(["req", "-x509", ...ec, "-config", config, "-extensions", "ca_ext", "-subj", "/CN=tolv test CA",
           "-days", "2", "-keyout", file("ca.key"), "-out", file("ca.pem")]);
  openssl(["req", "-new", ...ec, "-config", config, "-subj", "/CN=localhost", "-keyout", file("server.key"),
           "-out", file("server.csr")]);
  openssl(["x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
           "-set_serial", "2", "-days", "2", "-extfile", config, "-extensions", "server_ext",
           "-out", file("server.pem")]);
  chmodSync(file("server.key"), 0o600);
  return { ca: file("ca.pem"), cert: file("server.pem"), key: file("server.key") };
}

/// The chromium on PATH: the system's browser, never one fetched for a test.
export function systemChromium() {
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

/// A random key as a user would generate one.
export function generateKey() {
  return randomBytes(24).toString("hex");
}

/// Starts the service and resolves once its first standard output line names the address:
///   { url: "http://127.0.0.1:PORT", port, key, dbPath, stderr(), stop(), stopCleanly() }
/// `key` null starts it with --no-key. `extraArgs` go after the built-in ones, `env` joins its
/// environment.
export async function startService({ key = generateKey(), dbPath, extraArgs = [], env: extraEnv = {}, timeoutMs = 15000 } = {}) {
  const temp = dbPath ? null : makeTempDir();
  const db = dbPath ?? path.join(temp.dir, "memories.db");
  const args = ["--listen", "127.0.0.1:0", "--db", db, ...(key === null ? ["--no-key"] : []), ...extraArgs];
  const env = { ...process.env, ...extraEnv };
  if (key === null) delete env.TOLV_MEMORY_SERVICE_KEY;
  else env.TOLV_MEMORY_SERVICE_KEY = key;
  const child = spawn(serviceBinary(), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stderrText = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    // Keep the last part only: a long run must not grow without bound.
    stderrText = (stderrText + chunk).slice(-65536);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));

  const lines = readline.createInterface({ input: child.stdout });
  const firstLine = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address line within ${timeoutMs} ms`)), timeoutMs);
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`service exited (code ${code}, signal ${signal}) before listening: ${stderrText}`));
    });
  }).catch((error) => {
    child.kill("SIGKILL");
    temp?.remove();
    throw error;
  });
  const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(firstLine);
  if (!match) {
    child.kill("SIGKILL");
    temp?.remove();
    throw new Error(`unexpected first line: ${JSON.stringify(firstLine)}`);
  }
  // Further standard output is drained so the service never blocks on a full pipe.
  lines.on("line", () => {});
  const port = Number(match[1]);

  let stopped = null;
  const stop = () => {
    stopped ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      const result = await exited;
      clearTimeout(timer);
      temp?.remove();
      return result;
    })();
    return stopped;
  };
  // Stops it and throws unless it ended by itself with status 0 (a crash on the way out fails).
  const stopCleanly = async () => {
    const result = await stop();
    if (result.code !== 0) throw new Error(`the service ended with ${JSON.stringify(result)}:\n${stderrText}`);
  };
  return { url: `http://127.0.0.1:${port}`, port, key, dbPath: db, stderr: () => stderrText, stop, stopCleanly };
}
