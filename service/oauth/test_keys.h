// Keys made by OpenSSL for the tests of this folder, and tokens signed with them.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "service/oauth/jwt.h"

namespace service::oauth::testing {

/// `base` with the members of `extra` added or replaced, and those `extra` sets to null left out.
inline nlohmann::json merged(nlohmann::json base, const nlohmann::json& extra) {
  for (const auto& [name, value] : extra.items()) {
    if (value.is_null()) {
      base.erase(name);
    } else {
      base[name] = value;
    }
  }
  return base;
}

struct TestKey {
  std::string alg;  // RS256, ES256, EdDSA
  std::string kid;
  std::shared_ptr<EVP_PKEY> key;

  static TestKey make(const std::string& alg, const std::string& kid, int rsaBits = 2048) {
    EVP_PKEY* key = alg == "RS256"   ? EVP_RSA_gen(static_cast<unsigned>(rsaBits))
                    : alg == "ES256" ? EVP_EC_gen("P-256")
                                     : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throw std::runtime_error("no key");
    return {alg, kid, std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
  }

  static std::string bigNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return bytes;
  }

  /// The public JWK, with `extra` members added (or replacing).
  nlohmann::json jwk(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json out;
    if (alg == "RS256") {
      out = {{"kty", "RSA"}, {"n", base64UrlEncode(bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_N))},
             {"e", base64UrlEncode(bigNumber(key.get(), OSSL_PKEY_PARAM_RSA_E))}};
    } else if (alg == "ES256") {
      unsigned char point[65];
      std::size_t length = 0;
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length);
      const std::string raw(reinterpret_cast<char*>(point), length);
      out = {{"kty", "EC"}, {"crv", "P-256"}, {"x", base64UrlEncode(raw.substr(1, 32))},
             {"y", base64UrlEncode(raw.substr(33, 32))}};
    } else {
      unsigned char raw[32];
      std::size_t length = sizeof raw;
      EVP_PKEY_get_raw_public_key(key.get(), raw, &length);
      out = {{"kty", "OKP"}, {"crv", "Ed25519"},
             {"x", base64UrlEncode(std::string(reinterpret_cast<char*>(raw), length))}};
    }
    out["kid"] = kid;
    out["use"] = "sig";
    out["alg"] = alg;
    return merged(std::move(out), extra);
  }

  /// The public key as PEM (SubjectPublicKeyInfo), as an attacker would find it.
  std::string publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }

  /// A signature of `input` with this key, in JWS's form (ES256: r||s).
  std::string sign(const std::string& input) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const EVP_MD* digest = alg == "EdDSA" ? nullptr : EVP_sha256();
    std::size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, digest, nullptr, key.get());
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    if (alg != "ES256") return signature;
    const unsigned char* der = reinterpret_cast<const unsigned char*>(signature.data());
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(signature.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(sig);
    return raw;
  }
};

/// "HEADER.PAYLOAD" of a header and claims, as sent.
inline std::string signingInput(const nlohmann::json& header, const nlohmann::json& claims) {
  return base64UrlEncode(header.dump()) + "." + base64UrlEncode(claims.dump());
}

/// A token signed by `key`, its header naming `key`'s algorithm and kid unless `header` says
/// otherwise.
inline std::string signedToken(const TestKey& key, const nlohmann::json& claims,
                               const nlohmann::json& header = nlohmann::json::object()) {
  const nlohmann::json h = merged({{"alg", key.alg}, {"kid", key.kid}, {"typ", "at+jwt"}}, header);
  const std::string input = signingInput(h, claims);
  return input + "." + base64UrlEncode(key.sign(input));
}

/// A token "signed" with HMAC-SHA256 under `secret`.
inline std::string hmacToken(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret) {
  const std::string input = signingInput(header, claims);
  unsigned char mac[32];
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &length);
  return input + "." + base64UrlEncode(std::string(reinterpret_cast<char*>(mac), length));
}

}  // namespace service::oauth::testing
