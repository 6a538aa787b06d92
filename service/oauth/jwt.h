// JSON Web Tokens as a resource server reads them: the compact form split and decoded, an
// issuer's published keys (a JWK Set) turned into OpenSSL keys, and a signature checked. Three
// algorithms are accepted, each bound to one kind of key: RS256 to an RSA key of at least 2048
// bits, ES256 to an EC key on P-256, EdDSA to an Ed25519 key. Nothing else is: not "none", not
// an HMAC algorithm (whose "secret" an attacker would take from the public key), not a key of
// another kind than its algorithm's, not a key whose own "alg" names another algorithm.
//
//   std::string why;
//   std::optional<Jwt> jwt = parseJwt(token, &why);             // structure only
//   KeySet keys = parseKeySet(jwksDocument, &why);
//   const PublicKey* key = keys.find(jwt->kid, jwt->alg);
//   if (key && verifyJwtSignature(*jwt, *key)) … then check the claims (claims.h)
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service::oauth {

/// The algorithms a signature may be made with.
inline constexpr std::string_view kRs256 = "RS256";
inline constexpr std::string_view kEs256 = "ES256";
inline constexpr std::string_view kEdDsa = "EdDSA";

/// True for one of the three.
bool isAcceptedAlgorithm(std::string_view alg);

/// Base64url without padding, as JWTs use it (RFC 7515, section 2); decoding refuses padding,
/// other characters and a length no encoding has.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

/// PKCE's S256 challenge of `verifier` (RFC 7636): base64url(SHA-256(verifier)).
std::string pkceChallenge(std::string_view verifier);

/// True when `token` has the form of a compact JWS: three base64url parts joined by dots, the
/// first a JSON object ("eyJ…"). Says nothing of whether it is valid; cheap enough for the I/O
/// thread.
bool looksLikeJwt(std::string_view token);

/// A token split into its parts; its signature not yet checked.
struct Jwt {
  nlohmann::json header;  // an object
  nlohmann::json claims;  // an object
  std::string alg;        // the header's
  std::string kid;        // the header's, or empty
  std::string signingInput;  // "HEADER.PAYLOAD" as sent
  std::string signature;     // decoded
};

/// The token's parts, or nothing with the reason in `why` (never the token itself).
std::optional<Jwt> parseJwt(std::string_view token, std::string* why);

/// One key of a key set, with the one algorithm it verifies.
struct PublicKey {
  std::string kid;
  std::string alg;  // kRs256, kEs256 or kEdDsa
  std::shared_ptr<void> key;  // the EVP_PKEY
};

/// An issuer's signing keys.
class KeySet {
 public:
  /// The key of `kid` that verifies `alg`; with no kid, the only key for `alg`. Null otherwise.
  const PublicKey* find(std::string_view kid, std::string_view alg) const;
  /// True when a key has this id.
  bool has(std::string_view kid) const;
  std::size_t size() const { return keys_.size(); }
  void add(PublicKey key) { keys_.push_back(std::move(key)); }

 private:
  std::vector<PublicKey> keys_;
};

/// Keys a set holds at most; further ones are left out.
inline constexpr std::size_t kMaxKeys = 32;

/// The keys of a JWK Set document ({"keys":[…]}) that can verify one of the three algorithms:
/// keys for encryption ("use":"enc"), of other kinds or curves, or too weak are left out. An
/// error (in `why`) only when the document is no key set at all.
KeySet parseKeySet(std::string_view document, std::string* why);

/// True when `jwt`'s signature is `key`'s over its signing input, with `key`'s algorithm, which
/// must be the token's.
bool verifyJwtSignature(const Jwt& jwt, const PublicKey& key);

}  // namespace service::oauth
