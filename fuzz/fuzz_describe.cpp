// Fuzz target: arbitrary text as a store description for the builder.
//
// A description that parses is built into a store, printed back as a
// description, and that is parsed and built again: both stores must be the
// same bytes. Anything else than a clean refusal or an exact round trip
// aborts.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store_desc.h"
#include "work_dir.h"

namespace {

namespace zh = zol2host;

std::string work_dir;
std::string first_path;
std::string second_path;

// fill:COUNT:HH asks for COUNT bytes; a short input may ask for gigabytes.
// Such inputs are skipped rather than allocated (the builder's limit is the
// 31-bit length, tested elsewhere).
constexpr unsigned long fill_budget = 1ul << 20;

bool within_fill_budget(const std::string &text) {
    unsigned long total = 0;
    for (size_t at = text.find("fill:"); at != std::string::npos; at = text.find("fill:", at + 5)) {
        const char *p = text.c_str() + at + 5;
        if (!std::isdigit(static_cast<unsigned char>(*p))) {
            continue;
        }
        unsigned long n = std::strtoul(p, nullptr, 0);
        if (n > fill_budget || total + n > fill_budget) {
            return false;
        }
        total += n;
    }
    return true;
}

std::vector<unsigned char> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_describe: %s: %s\n", what, detail.c_str());
    abort();
}

bool parse_text(const std::string &text, zh::store_desc *d, std::string *error) {
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (in == nullptr) {
        // fmemopen refuses a size of 0 on some C libraries.
        in = fopen("/dev/null", "r");
    }
    bool ok = zh::parse_desc(in, "input", d, error);
    fclose(in);
    return ok;
}

std::string printed(const std::string &path) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    std::string error;
    bool ok = zh::print_store(path, out, &error);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    if (!ok) {
        fail("a built store does not print", error);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    work_dir = make_work_dir();
    first_path = work_dir + "/first";
    second_path = work_dir + "/second";
    atexit([] {
        unlink(first_path.c_str());
        unlink(second_path.c_str());
        rmdir(work_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (!within_fill_budget(text)) {
        return 0;
    }
    zh::store_desc d;
    std::string error;
    if (!parse_text(text, &d, &error)) {
        if (error.empty()) {
            fail("refused without a message", text);
        }
        return 0;
    }
    unlink(first_path.c_str());
    if (zh::build_store(d, first_path) != 0) {
        // Refusals at build time leave nothing behind.
        if (access(first_path.c_str(), F_OK) == 0) {
            fail("a failed build left a store", text);
        }
        return 0;
    }
    std::string again = printed(first_path);
    zh::store_desc d2;
    if (!parse_text(again, &d2, &error)) {
        fail("the printed description does not parse", error + "\n" + again);
    }
    unlink(second_path.c_str());
    if (zh::build_store(d2, second_path) != 0) {
        fail("the printed description does not build", again);
    }
    if (file_bytes(first_path) != file_bytes(second_path)) {
        fail("print and rebuild change the store", again);
    }
    return 0;
}
