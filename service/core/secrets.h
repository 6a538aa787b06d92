// Credentials of known forms in a memory's text: found, and masked with a marker naming each.
//
// Memory files and CLAUDE.md files hold tokens and passwords more often than anyone intends, and
// a stored memory is recalled into every prompt it matches: a secret stored once is handed to
// every assistant that asks afterwards. Before a text is stored, the service scans it:
//
//   SecretScan scan = scanSecrets(memory.content);
//   if (!scan.found.empty()) {
//     if (policy == SecretPolicy::refuse) return refuse("content holds " + describeSecrets(scan.found));
//     if (policy == SecretPolicy::mask) memory.content = std::move(scan.text);
//   }
//   … store; the answer may say maskedSummary(scan.found), "masked 2 secrets: aws access key, …"
//
// Each secret found is replaced by "[redacted: KIND]" and nothing else changes: the bytes around
// it stay as they were, so an assignment keeps its name, operator and quotes and loses its value,
// and a URL keeps its scheme, user and host and loses its password:
//
//   export GITHUB_TOKEN=ghp_…               export GITHUB_TOKEN=[redacted: github token]
//   postgres://app:S3cretPw@db:5432/app     postgres://app:[redacted: password in url]@db:5432/app
//   "api_key": "Zm9vYmFy…"                  "api_key": "[redacted: secret]"
//
// What is found, by kind (one rule each; the rules were checked against the published rule sets
// of the common secret scanners, and written here anew):
//   private key        a PEM or PGP private key block, BEGIN line to END line (RSA, EC, DSA,
//                      OPENSSH, ENCRYPTED, PGP …); a block cut short ends with its last base64 line
//   aws access key     AKIA, ASIA, ABIA or ACCA and 16 upper-case letters or digits
//   aws secret key     40 base64 characters assigned to a name with "aws" and "secret" in it
//   github token       ghp_, gho_, ghu_, ghs_, ghr_ and 36 or more letters and digits; github_pat_
//   gitlab token       glpat-, glptt-, glrt-, gldt- and 20 or more characters
//   slack token        xoxb-, xoxp-, xoxa-, xoxr-, xoxs-, xoxe-, xoxo-; xapp-
//   slack webhook      https://hooks.slack.com/services/… (the whole URL is the credential)
//   stripe key         sk_ or rk_, then live_, test_ or prod_ (publishable pk_ keys are left)
//   google api key     AIza and 35 characters
//   anthropic key      sk-ant-api03-… and the other sk-ant- forms
//   openai key         sk-proj-, sk-svcacct-, sk-admin-, and sk- with 32 or more letters and digits
//   npm token          npm_ and 36 or more letters and digits
//   pypi token         pypi-AgE… (an upload token's macaroon)
//   twilio key         SK and 32 hex digits
//   sendgrid key       SG.….…
//   jwt                three base64url parts whose first decodes to a JSON object naming "alg"
//   password in url    scheme://user:password@host: the password only
//   bearer token       Authorization: Bearer … or Token … (a random-looking credential)
//   basic credentials  Authorization: Basic … decoding to user:password
//   password           the value assigned to a name like password, passwd, pwd, DB_PASS; and
//                      the password of curl's -u/--user user:password
//   secret             the value assigned to a name like *_KEY, *_TOKEN, *_SECRET, api_key,
//                      apiKey, credentials (NAME=value, NAME: value, "name": "value", name => …)
//
// An assignment is masked only when its value looks like a credential: for a secret, 16 to 1,024
// characters of base64, hex or the like, with two digits or both cases and a Shannon entropy of
// at least 3 bits a character; for a password, 6 to 256 characters without blanks, of two classes
// or more (lower, upper, digits, others). Placeholders are never masked: changeme, <your-key>,
// ${VAR}, $VAR, {{ var }}, ***, xxx, YOUR_TOKEN_HERE, a value made of one or two repeated
// characters, words joined by _ - . or camelCase (process.env.API_KEY, getPassword), a path, a
// URL; nor is code (self._lib.KEY, std::move, a call, X509KeyUsageExtension under a key's name).
// Nor are names that say what the value is not (public_key, token_type, KEY_ID, sort_key,
// password_hash). A token of a fixed prefix is masked whatever its value, unless its bytes are
// nearly all one character (ghp_XXXX…).
//
// Where findings overlap, one marker covers them all. A known form inside an assignment, URL or
// header names it ("GITHUB_TOKEN=ghp_…" is a github token; so is "password: x1-ghp_…", masked
// whole); of overlapping known forms, the longest does. Names, operators and values are read in
// the text with the known forms already masked, as a later scan of the masked text reads them,
// so that text masked once is left as it is: scanning it again finds nothing.
//
// Cost: every pattern is compiled once (RE2, bytes taken as Latin-1, so no UTF-8 is needed and
// none is broken). A text is read once by a set of short triggers (AKIA, ghp_, ://, -----BEGIN,
// the words of credential names …), then only by the rules whose trigger it holds; a text in
// which something was found is read once more, masked, to be sure that masking showed no other
// secret (were one shown, it would be masked and the text read again). Every step runs in time
// linear in the text whatever it holds (no pattern backtracks, no search goes back over text it
// has passed): about 2 µs for a memory of a few hundred words, and about 0.1 s for a MiB made
// to be slow (bench/secrets_bench.sh).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

/// What the service does with a text that holds a secret: store it masked (the default), refuse
/// to store it, or store it as it is.
enum class SecretPolicy { mask, refuse, off };

/// "mask", "refuse" or "off".
std::string_view secretPolicyName(SecretPolicy policy);

/// The policy `text` names ("mask", "refuse" or "off", exactly); nullopt for anything else.
std::optional<SecretPolicy> parseSecretPolicy(std::string_view text);

/// One secret found: its kind ("github token") and where its bytes lie in the scanned text.
struct SecretFinding {
  std::string kind;
  std::size_t offset = 0;
  std::size_t length = 0;
};

/// A scanned text: `text` with every finding replaced by "[redacted: KIND]", and the findings,
/// in the order of their offsets (which never overlap). With nothing found, `text` is the input.
struct SecretScan {
  std::string text;
  std::vector<SecretFinding> found;
};

/// Finds the secrets of `text` and masks them. Any bytes will do, valid UTF-8 or not; it throws
/// nothing but std::bad_alloc.
SecretScan scanSecrets(std::string_view text);

/// "2 secrets: aws access key, github token": how many were found and, once each in the order
/// first found, their kinds; "" when none.
std::string describeSecrets(const std::vector<SecretFinding>& found);

/// "masked 2 secrets: aws access key, github token", for an answer that stored the masked text;
/// "" when none.
std::string maskedSummary(const std::vector<SecretFinding>& found);

}  // namespace service
