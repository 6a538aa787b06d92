// The ctest fixture of the sign-in tests: a throw-away CA and the provider's certificate in DIR,
// with certificates.json naming the files and the certificate's key hash.
//   node make_certificates.mjs DIR
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";

import { makeCertificates } from "./provider.mjs";

const dir = path.resolve(process.argv[2] ?? "certificates");
rmSync(dir, { recursive: true, force: true });
mkdirSync(dir, { recursive: true });
const certificates = makeCertificates(dir);
writeFileSync(path.join(dir, "certificates.json"), JSON.stringify(certificates));
console.log(`test CA in ${dir}`);
