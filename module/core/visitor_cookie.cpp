/*
 * The visitor's code in the Cookie header: the cookie found as every nginx
 * release is to read it, and the code in its value.
 */
#include "visitor.h"

#include <cstddef>
#include <cstring>

namespace vantorell {

namespace {

/*
 * The characters a returning code may hold: RFC 3986's unreserved
 * characters, letters, digits, "-", ".", "_" and "~".  New codes, account
 * codes and the front end's draw from a-z and 0-7; the rest is kept for codes
 * that other servers or a site's own code may have set.  Every one of these
 * stands as it is in a header, a cookie, a URL, a log line, an HTML text or
 * attribute and a JavaScript string, so $vantorell_visitor_code needs no
 * escaping wherever an operator writes it.  A table, as every byte of every
 * code is looked up.
 */
struct CodeCharacters {
    bool is[256] = {};
    constexpr CodeCharacters()
    {
        for (int c = 0; c < 256; c++) {
            is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                    || c == '-' || c == '.' || c == '_' || c == '~';
        }
    }
};

constexpr CodeCharacters kCodeCharacters;

bool isCodeCharacter(unsigned char c)
{
    return kCodeCharacters.is[c];
}

}  // namespace

bool findCookie(const char *header, size_t headerLength, const char *name,
                size_t nameLength, size_t *start, size_t *length) noexcept
{
    /*
     * Up to 1.29.5 nginx split cookies on "," as well, so a value such as
     * x="a,vantorellVisitorCode=..." planted a code from inside another
     * cookie.  Reading them here, by one rule, gives every release the same
     * visitor.
     */
    if (nameLength == 0 || nameLength > headerLength) {
        return false;
    }

    /* a letter of the name matches either case: with bit 0x20 set, an
     * upper-case letter reads as its lower case and nothing else reads as a
     * letter; any other byte must match as it is */
    auto sameByte = [](unsigned char h, unsigned char n) {
        unsigned char lower = static_cast<unsigned char>(n | 0x20);
        return lower >= 'a' && lower <= 'z' ? static_cast<unsigned char>(h | 0x20) == lower
                                            : h == n;
    };

    size_t at = 0;
    while (at < headerLength) {
        bool named = headerLength - at >= nameLength;
        /* the name as the module writes it first: what nearly every client
         * sends back, compared at memcmp's speed */
        if (named && std::memcmp(header + at, name, nameLength) != 0) {
            for (size_t i = 0; named && i < nameLength; i++) {
                named = sameByte(static_cast<unsigned char>(header[at + i]),
                                 static_cast<unsigned char>(name[i]));
            }
        }
        if (named) {
            at += nameLength;
            while (at < headerLength && header[at] == ' ') {
                at++;
            }
            if (at < headerLength && header[at] == '=') {
                at++;
                while (at < headerLength && header[at] == ' ') {
                    at++;
                }
                const void *semicolon = std::memchr(header + at, ';', headerLength - at);
                size_t end = semicolon != nullptr
                                 ? static_cast<size_t>(static_cast<const char *>(semicolon) - header)
                                 : headerLength;
                *start = at;
                *length = end - at;
                return true;
            }
        }
        /* on to the next cookie */
        const void *semicolon = at < headerLength
                                    ? std::memchr(header + at, ';', headerLength - at)
                                    : nullptr;
        at = semicolon != nullptr
                 ? static_cast<size_t>(static_cast<const char *>(semicolon) - header) + 1
                 : headerLength;
        while (at < headerLength && header[at] == ' ') {
            at++;
        }
    }
    return false;
}

int visitorCodeOffset(const char *value, size_t length) noexcept
{
    static const char frontCookieKey[] = "_js_";
    const size_t frontLength = sizeof(frontCookieKey) - 1;

    if (length < kCodeLength) {
        return -1;
    }

    size_t offset = 0;
    if (std::memcmp(value, frontCookieKey, frontLength) == 0) {
        if (length < frontLength + kCodeLength) {
            return -1;
        }
        offset = frontLength;
    }

    /*
     * The code goes back to the browser in Set-Cookie and into the variables:
     * a code with any other byte (a blank, a quote, "<", "=", a control or a
     * non-ASCII byte) would let a client write what it likes into that
     * header or into a page that shows the variable, so such a visitor
     * counts as new.
     */
    for (size_t i = offset; i < offset + kCodeLength; i++) {
        if (!isCodeCharacter(static_cast<unsigned char>(value[i]))) {
            return -1;
        }
    }

    return static_cast<int>(offset);
}

}  // namespace vantorell
