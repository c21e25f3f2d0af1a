// Owned Mbed TLS contexts: each is initialised on construction and freed on
// every path by its destructor. Move is not needed by the users, so they are
// neither copyable nor movable.
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstddef>

template <typename Ctx, void (*Init)(Ctx*), void (*Free)(Ctx*)>
class MbedContext {
public:
    MbedContext() { Init(&ctx_); }
    ~MbedContext() { Free(&ctx_); }
    MbedContext(const MbedContext&) = delete;
    MbedContext& operator=(const MbedContext&) = delete;

    Ctx* get() { return &ctx_; }
    const Ctx* get() const { return &ctx_; }

private:
    Ctx ctx_;
};

using MbedEntropy = MbedContext<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using MbedCtrDrbg =
    MbedContext<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;
using MbedMpi = MbedContext<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;
using MbedPk = MbedContext<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;

// RSA context with PKCS#1 v1.5 padding.
class MbedRsa {
public:
    MbedRsa() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }
    ~MbedRsa() { mbedtls_rsa_free(&ctx_); }
    MbedRsa(const MbedRsa&) = delete;
    MbedRsa& operator=(const MbedRsa&) = delete;

    mbedtls_rsa_context* get() { return &ctx_; }

private:
    mbedtls_rsa_context ctx_;
};

// A random generator seeded from the platform's entropy with a
// personalization text. Seed() returns 0 or the Mbed TLS error code.
class MbedRandom {
public:
    [[nodiscard]] int Seed(const char* personalization);
    // The f_rng/p_rng pair of the Mbed TLS calls.
    static constexpr auto Generate = mbedtls_ctr_drbg_random;
    void* State() { return drbg_.get(); }

private:
    MbedEntropy entropy_;
    MbedCtrDrbg drbg_;
};
