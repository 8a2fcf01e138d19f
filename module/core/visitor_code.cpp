/*
 * Visitor codes: new ones, from the operating system's random sources, and
 * the code of a visitor id, from its digests.
 *
 * A visitor code is 16 characters drawn uniformly from a 34-character
 * alphabet using the operating system's cryptographic random source.
 */
#include "visitor.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

/* SHA256_Init and its kin: see sha256() in visitor_number.cpp */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace {

/* Only these 34 characters can appear in a code (no 8 and no 9): codes that
 * the front end or older servers issued use the same alphabet. */
const char kCodeAlphabet[] = "abcdefghijklmnopqrstuvwxyz01234567";
constexpr unsigned kAlphabetSize = sizeof(kCodeAlphabet) - 1;

/* The largest multiple of the alphabet size that fits in a byte. Bytes at or
 * above it are thrown away so that every character is equally likely;
 * taking every byte modulo 34 would favour the first 18 characters. */
constexpr unsigned kAcceptBelow = 256 / kAlphabetSize * kAlphabetSize;
static_assert(kAcceptBelow == 238, "7 * 34 bytes map evenly onto the alphabet");

/* Bytes fetched per request to the random source: enough for a whole code
 * in one system call almost always (16 characters need about 17.2 bytes on
 * average), small enough for the stack. */
constexpr size_t kRandomChunk = 64;

/* getrandom(2) and OpenSSL: the sources of every worker. */
class HostRandom : public vantorell::RandomSource {
public:
    ssize_t kernelBytes(unsigned char *buffer, size_t length) noexcept override
    {
        return getrandom(buffer, length, 0);
    }

    bool libraryBytes(unsigned char *buffer, size_t length) noexcept override
    {
        return RAND_bytes(buffer, static_cast<int>(length)) == 1;
    }
};

/* Fills buf from the kernel's source, which never returns short for requests
 * of up to 256 bytes once the kernel pool is initialised, but may be
 * interrupted by a signal while it waits for that; partial results are
 * kept. */
bool fillFromKernel(vantorell::RandomSource &random, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = random.kernelBytes(buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

/* splitmix64: a well-mixed bijection of its input. */
uint64_t mix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

/* Last resort when neither the kernel nor OpenSSL can supply random bytes
 * (a kernel without getrandom and an OpenSSL that cannot seed itself). A
 * visitor still needs a code, and a code that collides with nobody matters
 * more than one nobody can guess: the bytes mix the wall clock, the
 * monotonic clock, the process id and a per-process counter, so two calls in
 * one process never produce the same stream and two worker processes differ
 * by their ids. These codes are predictable; the situation is one the
 * operating system practically never produces. */
void fillFromClockAndCounter(unsigned char *buf, size_t len)
{
    static std::atomic<uint64_t> calls{0};

    struct timespec wall = {0, 0};
    struct timespec mono = {0, 0};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);

    uint64_t state = mix64(static_cast<uint64_t>(wall.tv_sec) * 1000000000ULL
                           + static_cast<uint64_t>(wall.tv_nsec));
    state = mix64(state ^ (static_cast<uint64_t>(mono.tv_sec) * 1000000000ULL
                           + static_cast<uint64_t>(mono.tv_nsec)));
    state = mix64(state ^ static_cast<uint64_t>(getpid()));
    state = mix64(state ^ calls.fetch_add(1, std::memory_order_relaxed));

    for (size_t i = 0; i < len; i += 8) {
        state = mix64(state);
        for (size_t k = 0; k < 8 && i + k < len; ++k) {
            buf[i + k] = static_cast<unsigned char>(state >> (8 * k));
        }
    }
}

void fillRandom(vantorell::RandomSource &random, unsigned char *buf, size_t len)
{
    if (fillFromKernel(random, buf, len) || random.libraryBytes(buf, len)) {
        return;
    }
    fillFromClockAndCounter(buf, len);
}

} // namespace

namespace vantorell {

bool visitorIdDigest(const char *id, size_t length, uint32_t n, unsigned char *digest) noexcept
{
    const unsigned char counter[4] = {
        static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n),
    };
    SHA256_CTX ctx;
    return SHA256_Init(&ctx) == 1 && SHA256_Update(&ctx, id, length) == 1
           && (n == 0 || SHA256_Update(&ctx, counter, sizeof(counter)) == 1)
           && SHA256_Final(digest, &ctx) == 1;
}

bool visitorCodeOfId(const char *id, size_t length, char *code) noexcept
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    size_t written = 0;

    /* each digest gives about 29.75 characters: the first almost always
     * suffices, and every further one is as likely to as the first */
    for (uint32_t n = 0; written < kCodeLength; ++n) {
        if (!visitorIdDigest(id, length, n, digest)) {
            return false;
        }
        for (size_t i = 0; i < 32 && written < kCodeLength; ++i) {
            if (digest[i] < kAcceptBelow) {
                code[written++] = kCodeAlphabet[digest[i] % kAlphabetSize];
            }
        }
    }
    return true;
}

RandomSource &hostRandom() noexcept
{
    static HostRandom host;
    return host;
}

void newVisitorCode(char *code, size_t length, RandomSource &random) noexcept
{
    size_t written = 0;
    while (written < length) {
        unsigned char chunk[kRandomChunk];
        fillRandom(random, chunk, sizeof(chunk));
        for (size_t i = 0; i < sizeof(chunk) && written < length; ++i) {
            if (chunk[i] < kAcceptBelow) {
                code[written++] = kCodeAlphabet[chunk[i] % kAlphabetSize];
            }
        }
    }
}

void newVisitorCode(char *code, size_t length) noexcept
{
    newVisitorCode(code, length, hostRandom());
}

}  // namespace vantorell
