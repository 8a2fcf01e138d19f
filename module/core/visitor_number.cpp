/*
 * The visitor's number, and the variation it picks.
 *
 * The visitor's number is the SHA-256 digest of the code read as a fraction
 * of 2^256, computed with exactly the two roundings described in the header
 * so that every server (and every other implementation) assigns the same
 * visitor to the same variations.
 */
#include "visitor.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

/* SHA256_Init and its kin: see sha256() */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

/* ---- the visitor's number ------------------------------------------------
 *
 * The digest's 256 bits rounded to 64 significant bits, then to a double's
 * 53, both to nearest-even, on the integer: no allocation and no big-number
 * library, a few tens of nanoseconds.  The unit tests prove it equal to an
 * exact computation on every boundary and a million random digests. */

/* 2^e for the exponents of normal doubles, -1022 to 1023: the bits of the
 * double directly, where std::ldexp would be a library call. */
double powerOfTwo(int e)
{
    uint64_t bits = static_cast<uint64_t>(e + 1023) << 52;
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

/* words: the digest's 256 bits, most significant word first. */
double fractionOfBits(const uint64_t (&words)[4])
{
    int first = 0;
    while (first < 4 && words[first] == 0) {
        ++first;
    }
    if (first == 4) {
        return 0.0;
    }

    /* The 64 bits from the top set bit on, and what follows them: the next
     * bit decides the rounding, any one bit after it breaks a tie. */
    int lead = __builtin_clzll(words[first]);
    uint64_t next = first < 3 ? words[first + 1] : 0;
    uint64_t significand = words[first] << lead;
    uint64_t after = next;
    if (lead > 0) {
        significand |= next >> (64 - lead);
        after = next << lead;
    }
    bool beyond = false;
    for (int i = first + 2; i < 4; ++i) {
        beyond = beyond || words[i] != 0;
    }
    /* The value is significand * 2^exponent. */
    int exponent = 256 - 64 * first - lead - 64;

    /* First rounding: to 64 significant bits, to nearest, ties to even. A
     * carry out of an all-ones significand is the next power of two. */
    bool half = (after >> 63) != 0;
    bool sticky = (after << 1) != 0 || beyond;
    if (half && (sticky || (significand & 1) != 0)) {
        if (++significand == 0) {
            significand = uint64_t(1) << 63;
            ++exponent;
        }
    }

    /* Second rounding: those 64 bits to a double's 53, again to nearest,
     * ties to even, starting from the already rounded value. Done on the
     * integer rather than by the conversion to double, which would follow
     * whatever rounding mode the process has set. */
    constexpr int kDropped = 64 - 53;
    constexpr uint64_t kHalfDropped = uint64_t(1) << (kDropped - 1);
    uint64_t dropped = significand & ((uint64_t(1) << kDropped) - 1);
    uint64_t mantissa = significand >> kDropped;
    exponent += kDropped;
    if (dropped > kHalfDropped || (dropped == kHalfDropped && (mantissa & 1) != 0)) {
        ++mantissa; /* 2^53 at most: still exact as a double */
    }

    /* mantissa is 2^52 to 2^53 and the scale 2^-308 to 2^-52: both and their
     * product (2^-256 to 1) are normal doubles, so the product is exact. */
    return static_cast<double>(mantissa)
           * powerOfTwo(exponent - 256);
}

/* ---- digest ------------------------------------------------------------- */

const char kHexDigits[] = "0123456789abcdef";

/*
 * SHA-256 through OpenSSL's digest functions of their own, on a context on
 * the stack: the same implementation (and the same CPU instructions) that
 * the EVP interface reaches, without the provider's dispatch, the context
 * allocation or the lookup of the method that EVP adds to every digest,
 * which cost more than hashing a 16-byte code.  OpenSSL 3 marks them
 * deprecated for new protocols; they stay, and this is a plain hash of a
 * short text.
 */
bool sha256(const char *input, size_t length, unsigned char *digest,
            unsigned int *digestLength)
{
    SHA256_CTX ctx;
    bool done = SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, input, length) == 1
                && SHA256_Final(digest, &ctx) == 1;
    *digestLength = done ? SHA256_DIGEST_LENGTH : 0;
    return done;
}

} // namespace

namespace vantorell {

bool visitorDigest(const char *code, Digest *digest) noexcept
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    if (!sha256(code, kCodeLength, bytes, &length) || length != digest->size()) {
        /* never uninitialised bytes: a failed digest reads as the number 0 */
        digest->fill(0);
        return false;
    }
    std::memcpy(digest->data(), bytes, digest->size());
    return true;
}

size_t NumberMemo::placeOf(const char *code) noexcept
{
    uint64_t a, b;
    std::memcpy(&a, code, 8);
    std::memcpy(&b, code + 8, 8);
    uint64_t h = (a * 0x9e3779b97f4a7c15ULL) ^ (b * 0xc2b2ae3d27d4eb4fULL);
    return static_cast<size_t>(h >> 54) % kPlaces;
}

bool NumberMemo::find(const char *code, Digest *digest, double *number) const noexcept
{
    const Place &place = places_[placeOf(code)];
    if (!place.used || std::memcmp(place.code, code, kCodeLength) != 0) {
        return false;
    }
    *digest = place.digest;
    *number = place.number;
    return true;
}

void NumberMemo::keep(const char *code, const Digest &digest, double number) noexcept
{
    Place &place = places_[placeOf(code)];
    std::memcpy(place.code, code, kCodeLength);
    place.digest = digest;
    place.number = number;
    place.used = true;
}

double visitorNumber(const Digest &digest) noexcept
{
    uint64_t words[4];
    for (int w = 0; w < 4; ++w) {
        uint64_t word = 0;
        for (int b = 0; b < 8; ++b) {
            word = (word << 8) | digest[8 * w + b];
        }
        words[w] = word;
    }
    return fractionOfBits(words);
}

void digestText(const Digest &digest, char *text) noexcept
{
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
    }
    text[2 * digest.size()] = '\0';
}

const Variation *chooseVariation(const std::vector<Variation> &variations,
                                 double number) noexcept
{
    double weightedSum = 0.0;
    for (const Variation &variation : variations) {
        weightedSum += variation.weight;
        if (weightedSum > number) {
            return &variation;
        }
    }
    return nullptr;
}

}  // namespace vantorell
