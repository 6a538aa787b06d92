// Compact JWS tokens and JWK keys on OpenSSL 3: keys built from their public parameters
// (EVP_PKEY_fromdata), signatures checked with EVP_DigestVerify.
#include "service/oauth/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "service/core/json_strict.h"

namespace service::oauth {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxTokenBytes = 16 * 1024;
constexpr int kMinRsaBits = 2048;

int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool isBase64Url(std::string_view text) {
  for (const char c : text) {
    if (base64UrlValue(c) < 0) return false;
  }
  return true;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::shared_ptr<void> shared(Pkey key) {
  return std::shared_ptr<void>(key.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// A base64url member of a JWK, decoded; empty when missing or not base64url.
std::string keyBytes(const json& jwk, const char* name) {
  const auto it = jwk.find(name);
  if (it == jwk.end() || !it->is_string()) return {};
  return base64UrlDecode(it->get_ref<const std::string&>()).value_or(std::string());
}

// A key from OSSL_PARAMs of the type `name` ("RSA", "EC").
Pkey fromData(const char* name, OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

Pkey rsaKey(const json& jwk) {
  const std::string n = keyBytes(jwk, "n");
  const std::string e = keyBytes(jwk, "e");
  if (n.empty() || e.empty() || e.size() > 8) return nullptr;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (bn != nullptr && be != nullptr && build != nullptr && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, bn) &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, be)) {
    params = OSSL_PARAM_BLD_to_param(build);
  }
  Pkey key = params != nullptr ? fromData("RSA", params) : nullptr;
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(bn);
  BN_free(be);
  if (key && EVP_PKEY_get_bits(key.get()) < kMinRsaBits) return nullptr;
  return key;
}

Pkey p256Key(const json& jwk) {
  const std::string x = keyBytes(jwk, "x");
  const std::string y = keyBytes(jwk, "y");
  if (x.size() != 32 || y.size() != 32) return nullptr;
  std::string point = "\x04" + x + y;
  char group[] = "P-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  Pkey key = fromData("EC", const_cast<OSSL_PARAM*>(params));
  if (!key) return nullptr;
  // The point must lie on the curve.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  const bool onCurve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  return onCurve ? std::move(key) : nullptr;
}

Pkey ed25519Key(const json& jwk) {
  const std::string x = keyBytes(jwk, "x");
  if (x.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(x.data()), x.size()));
}

std::string stringMember(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The algorithm a JWK verifies, from its kind and curve; empty for a key this service does not
// take. A key's own "alg", "use" and "key_ops" must not say otherwise.
std::string algorithmOf(const json& jwk) {
  const std::string kty = stringMember(jwk, "kty");
  const std::string crv = stringMember(jwk, "crv");
  std::string alg = kty == "RSA"                     ? std::string(kRs256)
                    : kty == "EC" && crv == "P-256"  ? std::string(kEs256)
                    : kty == "OKP" && crv == "Ed25519" ? std::string(kEdDsa)
                                                       : std::string();
  if (alg.empty()) return {};
  if (const auto given = jwk.find("alg"); given != jwk.end()) {
    const bool same = given->is_string() && (*given == alg || (alg == kEdDsa && *given == "Ed25519"));
    if (!same) return {};
  }
  if (const auto use = jwk.find("use"); use != jwk.end() && *use != "sig") return {};
  if (const auto ops = jwk.find("key_ops"); ops != jwk.end()) {
    if (!ops->is_array()) return {};
    bool verifies = false;
    for (const auto& op : *ops) verifies = verifies || op == "verify";
    if (!verifies) return {};
  }
  return alg;
}

// An ES256 signature (r and s, 32 bytes each) as the DER that OpenSSL verifies.
std::string ecdsaDer(std::string_view raw) {
  if (raw.size() != 64) return {};
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  std::string der;
  if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* out = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &out);
    if (length > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
  }
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  return der;
}

}  // namespace

bool isAcceptedAlgorithm(std::string_view alg) { return alg == kRs256 || alg == kEs256 || alg == kEdDsa; }

std::string base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64UrlValue(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  // The bits past the last byte must be 0, as an encoder writes them: no two texts for one token.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string pkceChallenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return base64UrlEncode(std::string_view(reinterpret_cast<char*>(digest), length));
}

bool looksLikeJwt(std::string_view token) {
  if (token.size() > kMaxTokenBytes || !token.starts_with("eyJ")) return false;
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return false;
  return first > 0 && second > first + 1 && isBase64Url(token.substr(0, first)) &&
         isBase64Url(token.substr(first + 1, second - first - 1)) && isBase64Url(token.substr(second + 1));
}

std::optional<Jwt> parseJwt(std::string_view token, std::string* why) {
  const auto refuse = [why](const char* reason) -> std::optional<Jwt> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  if (!looksLikeJwt(token)) return refuse("not a signed JWT of three parts");
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  const std::optional<std::string> header = base64UrlDecode(token.substr(0, first));
  const std::optional<std::string> payload = base64UrlDecode(token.substr(first + 1, second - first - 1));
  const std::optional<std::string> signature = base64UrlDecode(token.substr(second + 1));
  if (!header || !payload || !signature) return refuse("a part is not base64url");
  Jwt jwt;
  // Strict: a member named twice ("alg" once for us, once for another reader) is refused.
  StrictJson parsedHeader = parseStrictJson(*header);
  StrictJson parsedClaims = parseStrictJson(*payload);
  if (!parsedHeader.error.empty() || !parsedHeader.value.is_object()) return refuse("its header is not a JSON object");
  if (!parsedClaims.error.empty() || !parsedClaims.value.is_object()) return refuse("its claims are not a JSON object");
  jwt.header = std::move(parsedHeader.value);
  jwt.claims = std::move(parsedClaims.value);
  jwt.alg = stringMember(jwt.header, "alg");
  jwt.kid = stringMember(jwt.header, "kid");
  // "crit" names extensions the token requires its reader to understand; none is known here.
  if (jwt.header.contains("crit")) return refuse("it names critical header extensions");
  if (jwt.alg.empty()) return refuse("its header names no algorithm");
  if (!isAcceptedAlgorithm(jwt.alg) && jwt.alg != "Ed25519") return refuse("its algorithm is not RS256, ES256 or EdDSA");
  if (jwt.alg == "Ed25519") jwt.alg = std::string(kEdDsa);
  if (signature->empty()) return refuse("it carries no signature");
  jwt.signingInput = std::string(token.substr(0, second));
  jwt.signature = std::move(*signature);
  return jwt;
}

const PublicKey* KeySet::find(std::string_view kid, std::string_view alg) const {
  const PublicKey* only = nullptr;
  for (const auto& key : keys_) {
    if (key.alg != alg) continue;
    if (!kid.empty()) {
      if (key.kid == kid) return &key;
      continue;
    }
    if (only != nullptr) return nullptr;  // without a kid, one key of the algorithm must be clear
    only = &key;
  }
  return only;
}

bool KeySet::has(std::string_view kid) const {
  for (const auto& key : keys_) {
    if (key.kid == kid) return true;
  }
  return false;
}

KeySet parseKeySet(std::string_view document, std::string* why) {
  KeySet set;
  const StrictJson parsed = parseStrictJson(document);
  if (!parsed.error.empty() || !parsed.value.is_object() || !parsed.value.contains("keys") ||
      !parsed.value["keys"].is_array()) {
    if (why != nullptr) *why = "the key set is not a JSON object with a \"keys\" array";
    return set;
  }
  for (const auto& jwk : parsed.value["keys"]) {
    if (set.size() >= kMaxKeys) break;
    if (!jwk.is_object()) continue;
    const std::string alg = algorithmOf(jwk);
    Pkey key = alg == kRs256 ? rsaKey(jwk) : alg == kEs256 ? p256Key(jwk) : alg == kEdDsa ? ed25519Key(jwk) : nullptr;
    if (!key) continue;
    set.add({stringMember(jwk, "kid"), alg, shared(std::move(key))});
  }
  return set;
}

bool verifyJwtSignature(const Jwt& jwt, const PublicKey& key) {
  if (jwt.alg != key.alg || key.key == nullptr) return false;
  auto* pkey = static_cast<EVP_PKEY*>(key.key.get());
  // The kind of key must be its algorithm's, whatever the set said.
  const int type = EVP_PKEY_get_base_id(pkey);
  const EVP_MD* digest = nullptr;
  std::string signature = jwt.signature;
  if (key.alg == kRs256) {
    if (type != EVP_PKEY_RSA) return false;
    digest = EVP_sha256();
  } else if (key.alg == kEs256) {
    if (type != EVP_PKEY_EC) return false;
    digest = EVP_sha256();
    signature = ecdsaDer(jwt.signature);
    if (signature.empty()) return false;
  } else if (key.alg == kEdDsa) {
    if (type != EVP_PKEY_ED25519) return false;
  } else {
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, digest, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(jwt.signingInput.data()),
                                   jwt.signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace service::oauth
