/*
 * Ties the generator to the member entropy context, which later reseeding reads, so both live
 * together.
 */
#include "crypto/mbed.h"

#include <cstring>

int MbedRandom::Seed(const char* personalization) {
    return mbedtls_ctr_drbg_seed(drbg_.get(), mbedtls_entropy_func, entropy_.get(),
                                 reinterpret_cast<const unsigned char*>(personalization),
                                 strlen(personalization));
}
