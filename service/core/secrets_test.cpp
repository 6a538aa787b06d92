// Tests of the secret scanner: each known form masked as its kind, the near misses left as they
// are, memories as people write them, and inputs made to be slow. Every secret here is fake.
#include "service/core/secrets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace service {
namespace {

std::vector<std::string> kindsOf(const SecretScan& scan) {
  std::vector<std::string> kinds;
  for (const SecretFinding& f : scan.found) kinds.push_back(f.kind);
  return kinds;
}

// What holds for every scan: the findings are in order and apart; the masked text is the input
// with each finding's bytes, and only those, replaced by its marker; scanning it again finds
// nothing and changes nothing.
void expectWellFormed(std::string_view input, const SecretScan& scan) {
  std::string rebuilt;
  std::size_t at = 0;
  for (const SecretFinding& f : scan.found) {
    ASSERT_GE(f.offset, at) << "findings overlap or are out of order";
    ASSERT_GT(f.length, 0u);
    ASSERT_LE(f.offset + f.length, input.size());
    rebuilt.append(input.substr(at, f.offset - at));
    rebuilt += "[redacted: " + f.kind + "]";
    at = f.offset + f.length;
  }
  rebuilt.append(input.substr(at));
  EXPECT_EQ(scan.text, rebuilt);
  const SecretScan again = scanSecrets(scan.text);
  EXPECT_TRUE(again.found.empty()) << "found again: " << describeSecrets(again.found);
  EXPECT_EQ(again.text, scan.text);
}

const std::string kGithub = "ghp_FAKEfakeFAKEfake0123456789abcdefABCD";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string kRsaBody =
    "MIIEowIBAAKCAQEAFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKE\n"
    "FAKEfakeFAKEfakeFAKEfakeFAKEfakeFAKEfakeFAKEfakeFAKEfakeFAKEfake\n"
    "Fa0=\n";

TEST(ScanSecrets, MasksEachKnownFormAsItsKind) {
  static const struct {
    const char* name;
    std::string input;
    std::vector<std::string> kinds;
    std::string masked;
  } kCases[] = {
      {"aws access key in prose",
       "The deploy user is AKIAIOSFODNN7EXAMPLE on staging.",
       {"aws access key"},
       "The deploy user is [redacted: aws access key] on staging."},
      {"aws temporary key", "key id ASIAFAKEFAKE01234567", {"aws access key"}, "key id [redacted: aws access key]"},
      {"aws credentials file",
       "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = "
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       {"aws access key", "aws secret key"},
       "[default]\naws_access_key_id = [redacted: aws access key]\naws_secret_access_key = [redacted: aws secret "
       "key]\n"},
      {"github token assigned",
       "export GITHUB_TOKEN=" + kGithub,
       {"github token"},
       "export GITHUB_TOKEN=[redacted: github token]"},
      {"github server and oauth tokens",
       "gho_FAKEfakeFAKEfake0123456789abcdefABCD, ghs_FAKEfakeFAKEfake0123456789abcdefWXYZ",
       {"github token", "github token"},
       "[redacted: github token], [redacted: github token]"},
      {"github fine-grained token",
       "token: github_pat_11FAKEFAKE0123456789ab_FAKEfakeFAKEfake0123456789FAKEfakeFAKEfake0123456789FAKEfake",
       {"github token"},
       "token: [redacted: github token]"},
      {"gitlab token as a url password",
       "git remote add origin https://oauth2:glpat-FAKEfake0123456789ab@gitlab.example.com/team/app.git",
       {"gitlab token"},
       "git remote add origin https://oauth2:[redacted: gitlab token]@gitlab.example.com/team/app.git"},
      {"slack bot token",
       "SLACK_BOT_TOKEN=xoxb-1234567890-1234567890123-FAKEfakeFAKEfakeFAKEfake",
       {"slack token"},
       "SLACK_BOT_TOKEN=[redacted: slack token]"},
      {"slack user token in prose",
       "I used xoxp-1234567890-1234567890-FAKEfakeFAKE for the export.",
       {"slack token"},
       "I used [redacted: slack token] for the export."},
      {"slack webhook",
       R"(curl -X POST -d '{"text":"deployed"}' )"
       "https://hooks.slack.com/services/T00000000/B00000000/FAKEfakeFAKEfakeFAKEfake",
       {"slack webhook"},
       R"(curl -X POST -d '{"text":"deployed"}' [redacted: slack webhook])"},
      {"stripe live and test keys",
       "STRIPE_SECRET_KEY=sk_live_FAKEfake0123456789FAKEfake\nsk_test_FAKEfake0123456789fake",
       {"stripe key", "stripe key"},
       "STRIPE_SECRET_KEY=[redacted: stripe key]\n[redacted: stripe key]"},
      {"stripe restricted key", "rk_live_FAKEfake0123456789FAKEfake", {"stripe key"}, "[redacted: stripe key]"},
      {"google api key in code",
       R"(const mapsKey = "AIzaSyFAKE-fake_FAKE0123456789abcdefghi";)",
       {"google api key"},
       R"(const mapsKey = "[redacted: google api key]";)"},
      {"openai project key",
       "OPENAI_API_KEY=sk-proj-FAKEfake0123456789FAKEfake0123456789_FAKE-fake",
       {"openai key"},
       "OPENAI_API_KEY=[redacted: openai key]"},
      {"openai key in prose",
       "Use sk-FAKEfake0123456789FAKEfake0123456789ABCD for the batch job.",
       {"openai key"},
       "Use [redacted: openai key] for the batch job."},
      {"anthropic key",
       "ANTHROPIC_API_KEY=sk-ant-api03-FAKEfake0123456789FAKEfake0123456789-FAKEfakeAA",
       {"anthropic key"},
       "ANTHROPIC_API_KEY=[redacted: anthropic key]"},
      {"npm token in .npmrc",
       "//npm.example.com/:_authToken=npm_FAKEfake0123456789FAKEfake0123456789",
       {"npm token"},
       "//npm.example.com/:_authToken=[redacted: npm token]"},
      {"pypi token in .pypirc",
       "[pypi]\nusername = __token__\npassword = "
       "pypi-AgEIcHlwaS5vcmcCJFAKEfake0123456789FAKEfake0123456789FAKEfake0123\n",
       {"pypi token"},
       "[pypi]\nusername = __token__\npassword = [redacted: pypi token]\n"},
      {"twilio api key",
       "TWILIO_API_KEY=SK0123456789abcdef0123456789abcdef",
       {"twilio key"},
       "TWILIO_API_KEY=[redacted: twilio key]"},
      {"sendgrid key",
       "SENDGRID_API_KEY='SG.FAKEfake0123456789FAKE.FAKEfake0123456789FAKEfake0123456789FAKEfak'",
       {"sendgrid key"},
       "SENDGRID_API_KEY='[redacted: sendgrid key]'"},
      {"jwt in a header",
       "-H \"Authorization: Bearer " + kJwt + "\"",
       {"jwt"},
       "-H \"Authorization: Bearer [redacted: jwt]\""},
      {"rsa key in a code fence",
       "Deploy key:\n\n```\n-----BEGIN RSA PRIVATE KEY-----\n" + kRsaBody +
           "-----END RSA PRIVATE KEY-----\n```\nRotate it yearly.",
       {"private key"},
       "Deploy key:\n\n```\n[redacted: private key]\n```\nRotate it yearly."},
      {"key in a service account file",
       R"({"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\n)"
       R"(MIIEvQIBADANBgkqhkiG9w0BAQEFAASCFAKEFAKEFAKEFAKEFAKE\nFAKEfake==\n-----END PRIVATE KEY-----\n", )"
       R"("client_email": "ci@example.iam"})",
       {"private key"},
       R"({"type": "service_account", "private_key": "[redacted: private key]\n", "client_email": "ci@example.iam"})"},
      {"openssh key cut short",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "FAKEfakeFAKEfakeFAKEfake\nThe rest is on the laptop.",
       {"private key"},
       "[redacted: private key]\nThe rest is on the laptop."},
      {"ec key on one line",
       "KEY=\"-----BEGIN EC PRIVATE KEY----- MHcCAQEEIFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKEFAKE oAoGCCqGSM49 -----END "
       "EC PRIVATE KEY-----\"",
       {"private key"},
       "KEY=\"[redacted: private key]\""},
      {"encrypted key with headers",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
       "AES-128-CBC,FAKE0123456789ABCDEF0123456789AB\n\n" +
           kRsaBody + "-----END RSA PRIVATE KEY-----",
       {"private key"},
       "[redacted: private key]"},
      {"pgp key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG "
       "v2\n\nlQOYBFAKEfakeFAKEfakeFAKEfakeFAKEfakeFAKE\n=Fa0k\n-----END PGP PRIVATE KEY BLOCK-----\n",
       {"private key"},
       "[redacted: private key]\n"},
      {"password in a database url",
       "DATABASE_URL=postgres://app:S3cretPw@db.internal:5432/app",
       {"password in url"},
       "DATABASE_URL=postgres://app:[redacted: password in url]@db.internal:5432/app"},
      {"password in a url without a user",
       "redis://:Xy7pQ9zR@cache:6379/0",
       {"password in url"},
       "redis://:[redacted: password in url]@cache:6379/0"},
      {"an @ left in a url password",
       "mysql://root:p@ss-W0rd@localhost/app",
       {"password in url"},
       "mysql://root:[redacted: password in url]@localhost/app"},
      {"opaque bearer token",
       "Authorization: Bearer 8f3a9c2e7b1d4f6a0c5e9b2d7f1a3c8e.",
       {"bearer token"},
       "Authorization: Bearer [redacted: bearer token]."},
      {"token scheme",
       "Authorization: token 0123456789abcdef0123456789abcdef01234567",
       {"bearer token"},
       "Authorization: token [redacted: bearer token]"},
      {"basic credentials",
       "Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l",
       {"basic credentials"},
       "Authorization: Basic [redacted: basic credentials]"},
      {"curl user and password",
       "curl -u deploy:Tr0ub4dor-3 https://ci.example.com/api",
       {"password"},
       "curl -u deploy:[redacted: password] https://ci.example.com/api"},
      {"env passwords",
       "DB_PASSWORD=s3cr3t-P@ss\nDB_PASS='Tr0ub4dor&3'",
       {"password", "password"},
       "DB_PASSWORD=[redacted: password]\nDB_PASS='[redacted: password]'"},
      {"the name psql reads",
       "PGPASSWORD=Xk9mP2vL7q psql -h db",
       {"password"},
       "PGPASSWORD=[redacted: password] psql -h db"},
      {"password flag",
       "mysql --password=Qw3rty!Zx9 -h db",
       {"password"},
       "mysql --password=[redacted: password] -h db"},
      {"json secret",
       R"({"client_id": "shop-web", "client_secret": "FAKEfake0123456789FAKEfake0123"})",
       {"secret"},
       R"({"client_id": "shop-web", "client_secret": "[redacted: secret]"})"},
      {"secret of letters only", "ACCESS_TOKEN=xKqPmZtRvLwNbHcJdYfG", {"secret"}, "ACCESS_TOKEN=[redacted: secret]"},
      {"yaml api key",
       "service:\n  api_key: 5f2b9c7d1e8a4f3b6c0d9e2a7b1c4f8d\n",
       {"secret"},
       "service:\n  api_key: [redacted: secret]\n"},
      {"camel case name and other operators",
       "apiKey := \"Zm9vYmFyYmF6cXV4MTIzNDU2\"\n:password => 'Xk9#mP2$vL'",
       {"secret", "password"},
       "apiKey := \"[redacted: secret]\"\n:password => '[redacted: password]'"},
      {"token in a query string",
       "GET /export?access_token=Q2xhc3NpY0ZBS0V0b2tlbjEyMw&format=csv",
       {"secret"},
       "GET /export?access_token=[redacted: secret]&format=csv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretScan scan = scanSecrets(c.input);
    EXPECT_EQ(kindsOf(scan), c.kinds);
    EXPECT_EQ(scan.text, c.masked);
    expectWellFormed(c.input, scan);
  }
}

TEST(ScanSecrets, LeavesNearMissesAsTheyAre) {
  static const struct {
    const char* name;
    std::string input;
  } kCases[] = {
      {"sha-256 commit hash",
       "Fixed in 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08; see the log."},
      {"short hash and uuid", "commit 3f9e2a1 moved tenant 123e4567-e89b-12d3-a456-426614174000 to eu-west-1."},
      {"placeholder word", "password: changeme"},
      {"placeholder in brackets", "API_KEY=<your-key>"},
      {"shell variables", "token=${TOKEN}\nTOKEN=$TOKEN\nGITHUB_TOKEN: ${{ secrets.GITHUB_TOKEN }}"},
      {"masks",
       "secret: ***\nAPI_KEY=xxxxxxxxxxxxxxxxxxxx\nAPI_KEY=YOUR_API_KEY_HERE\npassword: "
       "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"},
      {"image in a data uri",
       "The logo is ![logo](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"
       "YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==) in the header."},
      {"sk- in prose", "We moved from sk-learn to scikit-learn; the sk-ant- prefix marks Anthropic keys."},
      {"jwt-looking string that does not decode", "eyJub3Rqc29u.eyJzdWIiOiIxIn0.c2lnbmF0dXJlc2lnbmF0dXJlc2ln"},
      {"url with a user and no password", "git clone https://alice@example.com/repo.git and ssh://git@host:22/x"},
      {"aws key in lower case", "the id akiaiosfodnn7example is not one"},
      {"version string", "Upgraded to v2.14.3-rc.1+build.20240101 (API version 2024-06-01)."},
      {"hex colours", "Palette: #ff0000 #00ff00 #0000ff #1e90ff #abcdef #123456 #fafafa #0f0f0f #c0ffee #bada55"},
      {"markdown table",
       "| Name | Key | Value |\n|---|---|---|\n| API_KEY | set in vault | required |\n| token | 40 chars | |"},
      {"keys of data", "primary_key: id\nsort_key: created_at_desc\ncache_key: user:1234:profile\nmax_tokens: 4096"},
      {"names that say what the value is",
       "token_type: bearer\nKEY_ID=ABCDEF0123456789\npassword_hash: $2b$12$abcdefghijkl"},
      {"public key",
       "public_key: ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFAKEfakeFAKEfakeFAKEfakeFAKEfake alice@laptop\n"
       "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAFAKEFAKEFAKE\n-----END PUBLIC "
       "KEY-----"},
      {"stripe publishable key", "STRIPE_PUBLISHABLE_KEY=pk_live_FAKEfake0123456789FAKEfake"},
      {"paths and urls as values",
       "pwd: /home/alice/project\nTOKEN_URL=https://auth.example.com/v2/token\nKEY_FILE=./certs/server.key"},
      {"code reading a secret",
       "password = os.environ[\"DB_PASSWORD\"]\nconst token = process.env.GITHUB_TOKEN;\napiKey = config.apiKey\n"
       "key = base64.urlsafe_b64decode(key)\nnid_key = self._lib.NID_aes_256_cbc\nRegOpenKeyEx = "
       "win32api.RegOpenKeyEx\n"
       "def load(private_key: ed25519.Ed25519PrivateKey, f_priv):\npassword = b16encode(random_bytes[8:])"},
      {"code that names passes",
       "using PassModelT = detail::PassModel<Function>;\nauto PassList = std::vector<Pass>{};"},
      {"words as a value", "SECRET_KEY=my-dev-secret-key\npassword: required"},
      {"a constant's name", "/// A new member key: kMemberKeyPrefix and 43 characters of base64url."},
      {"placeholder token", "ghp_XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"},
      {"placeholder url passwords",
       "postgres://user:password@localhost/db and postgres://app:${DB_PASSWORD}@db/app; new "
       "URL('https://abc:xyz@example.com')"},
      {"header placeholders",
       "Authorization: Bearer $TOKEN\nAuthorization: Bearer <token>\nUse a Bearer token from the vault."},
      {"begin line in prose", "Files starting with -----BEGIN RSA PRIVATE KEY----- must be mode 0600."},
      {"user flag of other tools", "docker run -u 1000:1000 app && git push -u origin main"},
      {"a password in prose", "The password: must be rotated every 90 days."},
      {"a secret's name", "secret: shop-web-tls-cert-v2"},
      {"a path under a key's name", "ssl_key: /etc/ssl/private/shop-2024.key"},
      {"values of few characters", "API_KEY=0000111122223333\npassword: 1111aaaa22"},
      {"numbers under a password's name", "PASSWORD_ROUNDS=310000\nDB_PASSWORD_ROTATED=20240611"},
      {"keys of data holding ids",
       "idempotency_key: 7f3c9a2e-41b8-4d6f-9e0a-5c2b8d1f7a3e\npartition_key: tenant-42-eu-west-1"},
      {"placeholders with digits", "API_KEY=your_key_12345678\nSECRET=put-secret-0f-32-chars-here"},
      {"variables in passwords", "password: $DB_PASSWORD\npassword: \"prefix-${DB_PASS}\""},
      {"key blocks with nothing in them",
       "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE "
       "KEY-----\n"
       "-----BEGIN RSA PRIVATE KEY-----\nOmitted\nSee the vault."},
      {"already masked",
       "API_KEY=[redacted: secret]\npassword: \"[redacted: password]\"\nBearer [redacted: jwt]\n"
       "curl -u deploy:[redacted: password] https://ci.example.com"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretScan scan = scanSecrets(c.input);
    EXPECT_EQ(describeSecrets(scan.found), "");
    EXPECT_EQ(scan.text, c.input);
  }
}

TEST(ScanSecrets, MasksTheSecretsOfMemoriesAsPeopleWriteThem) {
  const std::string claudeMd = R"(# Shop

## Setup

Copy the environment file and fill it in:

```env
DATABASE_URL=postgres://shop:Hx7!pQ2vLm9@localhost:5432/shop
REDIS_URL=redis://localhost:6379/0
STRIPE_SECRET_KEY=sk_test_FAKEfake0123456789FAKEfake
STRIPE_PUBLISHABLE_KEY=pk_test_FAKEfake0123456789FAKEfake
SESSION_SECRET=9c1f4e7a2b8d5c3f6a0e1d4b7c2f9a8e
LOG_LEVEL=debug
```

Run `make dev`. The mail key goes in `MAIL_API_KEY=<your-key>`; never commit `.env`.
)";
  const SecretScan claude = scanSecrets(claudeMd);
  EXPECT_EQ(kindsOf(claude), (std::vector<std::string>{"password in url", "stripe key", "secret"}));
  EXPECT_EQ(claude.text, R"(# Shop

## Setup

Copy the environment file and fill it in:

```env
DATABASE_URL=postgres://shop:[redacted: password in url]@localhost:5432/shop
REDIS_URL=redis://localhost:6379/0
STRIPE_SECRET_KEY=[redacted: stripe key]
STRIPE_PUBLISHABLE_KEY=pk_test_FAKEfake0123456789FAKEfake
SESSION_SECRET=[redacted: secret]
LOG_LEVEL=debug
```

Run `make dev`. The mail key goes in `MAIL_API_KEY=<your-key>`; never commit `.env`.
)");
  expectWellFormed(claudeMd, claude);
  EXPECT_EQ(maskedSummary(claude.found), "masked 3 secrets: password in url, stripe key, secret");

  const std::string curlMemory =
      "## Calling the GitHub API\n\n"
      "```sh\ncurl -sS -H \"Authorization: Bearer " +
      kGithub +
      "\" \\\n"
      "     -H \"Accept: application/vnd.github+json\" https://api.github.com/repos/acme/shop/issues\n```\n"
      "The token lives in 1Password under \"GitHub CI\".";
  const SecretScan curl = scanSecrets(curlMemory);
  EXPECT_EQ(kindsOf(curl), std::vector<std::string>{"github token"});
  EXPECT_EQ(curl.text,
            "## Calling the GitHub API\n\n"
            "```sh\ncurl -sS -H \"Authorization: Bearer [redacted: github token]\" \\\n"
            "     -H \"Accept: application/vnd.github+json\" https://api.github.com/repos/acme/shop/issues\n```\n"
            "The token lives in 1Password under \"GitHub CI\".");
  expectWellFormed(curlMemory, curl);
}

TEST(ScanSecrets, FindingsSayWhereEachSecretWas) {
  const std::string password = "S3cretPw";
  const std::string text = "a " + kGithub + " b postgres://u:" + password + "@db c AKIAIOSFODNN7EXAMPLE";
  const SecretScan scan = scanSecrets(text);
  ASSERT_EQ(scan.found.size(), 3u);
  EXPECT_EQ(scan.found[0].offset, text.find(kGithub));
  EXPECT_EQ(scan.found[0].length, kGithub.size());
  EXPECT_EQ(scan.found[1].offset, text.find(password));
  EXPECT_EQ(scan.found[1].length, password.size());
  EXPECT_EQ(scan.found[2].offset, text.find("AKIA"));
  EXPECT_EQ(scan.found[2].length, 20u);
}

TEST(ScanSecrets, AKnownFormInsideAValueNamesTheKindAndMasksTheWholeValue) {
  // The value is the secret; the token in it names what it is.
  EXPECT_EQ(scanSecrets("password: x1-" + kGithub).text, "password: [redacted: github token]");
  EXPECT_EQ(scanSecrets("https://ci:x1-" + kGithub + "@github.com/acme/shop").text,
            "https://ci:[redacted: github token]@github.com/acme/shop");
  // A key block that a value runs into is masked alone: what the value keeps of itself is no
  // password with the block's lines in it.
  const std::string text =
      "password: Zq9-----BEGIN RSA PRIVATE KEY-----\n" + kRsaBody + "-----END RSA PRIVATE KEY-----";
  const SecretScan block = scanSecrets(text);
  EXPECT_EQ(block.text, "password: Zq9[redacted: private key]");
  expectWellFormed(text, block);
}

// Names, operators and values are read as they will be read once the known forms are masked, so
// that masking once is masking for good.
TEST(ScanSecrets, ReadsTheRestAsItReadsOnceTheKnownFormsAreMasked) {
  static const struct {
    const char* name;
    std::string input;
    std::string masked;
  } kCases[] = {
      {"a name right after a key block",
       "-----BEGIN PRIVATE KEY-----\n" + kRsaBody + "-----END PRIVATE KEY-----=password:hunter2x",
       "[redacted: private key]=password:[redacted: password]"},
      {"the colon of a webhook's scheme is no operator",
       "KEYhttps://hooks.slack.com/services/T00000000/B00000000/FAKEfakeFAKEfakeFAKEfake:Zm9vYmFyYmF6cXV4MTIz",
       "KEY[redacted: slack webhook]:[redacted: secret]"},
      {"a header's keyword as a value", "Bearer Bearer 8f3a9c2e7b1d4f6a0c5e9b2d",
       "Bearer Bearer [redacted: bearer token]"},
      {"a name in another's value", "KEY=abc,secret=Zm9vYmFyYmF6cXV4MTIz", "KEY=abc,secret=[redacted: secret]"},
      {"a marker's words are not the name's", kGithub + "_monkey=Zm9vYmFyYmF6cXV4MTIz",
       "[redacted: github token]_monkey=Zm9vYmFyYmF6cXV4MTIz"},
      {"a key's header line whose value is masked",
       "-----BEGIN RSA PRIVATE KEY-----\nComment: password=Tr0ub4dor-3\\n\"\n/-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\nComment: password=[redacted: password]\"\n/-----END RSA PRIVATE KEY-----"},
      {"an end line without its dashes",
       "-----BEGIN PRIVATE KEY-----\n" + kRsaBody + "-----ENDxoxb-1234567890-FAKEfake", "[redacted: private key]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretScan scan = scanSecrets(c.input);
    EXPECT_EQ(scan.text, c.masked);
    expectWellFormed(c.input, scan);
  }
}

TEST(ScanSecrets, TakesAnyBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::string text = bytes + "token=" + kGithub + '\0' + bytes + "\xC3(\xFF password: S3cr3t!x \xE2\x82";
  const SecretScan scan = scanSecrets(text);
  EXPECT_EQ(kindsOf(scan), (std::vector<std::string>{"github token", "password"}));
  expectWellFormed(text, scan);
  EXPECT_TRUE(scanSecrets("").found.empty());
}

// Inputs made to be slow: each is searched in time linear in its size (the bench gives figures;
// here they must end, and end right).
TEST(ScanSecrets, PathologicalInputsEnd) {
  const std::size_t size = 1 << 20;
  const auto repeat = [&](const std::string& part) {
    std::string text;
    text.reserve(size + part.size());
    while (text.size() < size) text += part;
    return text;
  };
  std::uint64_t state = 42;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(state >> 33);
  };
  std::string base64;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < size; ++i) base64 += alphabet[next() % 64];
  static const char* const kParts[] = {"ghp_",
                                       "AKIA",
                                       "sk-",
                                       "eyJ",
                                       "key=",
                                       "://",
                                       ":",
                                       "@",
                                       "\"",
                                       " ",
                                       "\n",
                                       "\\n",
                                       "-----BEGIN RSA PRIVATE KEY-----",
                                       "-----END",
                                       "Bearer ",
                                       "password: ",
                                       "A",
                                       "7",
                                       "=",
                                       "/",
                                       "-",
                                       "[redacted: jwt]",
                                       "Authorization: Basic ",
                                       " -u "};
  std::string mixed;
  while (mixed.size() < size) mixed += kParts[next() % std::size(kParts)];

  static const struct {
    const char* name;
    std::string input;
    std::size_t found;
  } kCases[] = {
      {"a MiB of base64 on one line", base64, 0},
      {"a MiB of one letter", std::string(size, 'a'), 0},
      {"repeated assignments", repeat("key="), 0},
      {"repeated open quotes", repeat("api_key=\""), 0},
      {"repeated prefixes", repeat("ghp_AKIAsk-eyJxoxb-"), 0},
      {"repeated url starts", repeat("a://b:c@"), 0},
      {"repeated key headers", repeat("-----BEGIN RSA PRIVATE KEY-----\n"), 0},
      {"repeated keys cut short", repeat("-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAFAKEFAKEFAKE\n"), 17190},
      {"repeated passwords", repeat("password=Xy12345678 "), 52429},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const SecretScan scan = scanSecrets(c.input);
    EXPECT_EQ(scan.found.size(), c.found);
    expectWellFormed(c.input, scan);
  }
  const SecretScan scan = scanSecrets(mixed);
  EXPECT_FALSE(scan.found.empty());
  expectWellFormed(mixed, scan);
}

TEST(SecretPolicy, ReadsTheThreeNamesAndNothingElse) {
  for (const SecretPolicy policy : {SecretPolicy::mask, SecretPolicy::refuse, SecretPolicy::off}) {
    EXPECT_EQ(parseSecretPolicy(secretPolicyName(policy)), policy);
  }
  EXPECT_EQ(secretPolicyName(SecretPolicy::mask), "mask");
  for (const char* text : {"", "Mask", "masked", "on", "none", "refuse "}) {
    EXPECT_EQ(parseSecretPolicy(text), std::nullopt) << text;
  }
}

TEST(SecretSummary, CountsTheSecretsAndNamesEachKindOnce) {
  EXPECT_EQ(describeSecrets({}), "");
  EXPECT_EQ(maskedSummary({}), "");
  EXPECT_EQ(maskedSummary({{"jwt", 0, 5}}), "masked 1 secret: jwt");
  EXPECT_EQ(describeSecrets({{"aws access key", 0, 20}, {"github token", 30, 40}, {"aws access key", 80, 20}}),
            "3 secrets: aws access key, github token");
}

}  // namespace
}  // namespace service
