// zol2store run in process by a fuzz target: its exit status and what it
// wrote on each stream, with `input` as its standard input.
#ifndef ZOL2FUZZ_ZOL2STORE_RUN_H
#define ZOL2FUZZ_ZOL2STORE_RUN_H

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "zol2store.h"

struct zol2store_result {
    int status;
    std::string out;
    std::string err;
};

inline zol2store_result run_zol2store(std::vector<std::string> args, const std::string &input) {
    args.insert(args.begin(), "zol2store");
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    FILE *in = tmpfile();
    fwrite(input.data(), 1, input.size(), in);
    rewind(in);
    char *out_buf = nullptr;
    char *err_buf = nullptr;
    size_t out_len = 0;
    size_t err_len = 0;
    FILE *out = open_memstream(&out_buf, &out_len);
    FILE *err = open_memstream(&err_buf, &err_len);
    zol2store_result r;
    r.status = zol2host::zol2store_main(static_cast<int>(args.size()), argv.data(), in, out, err);
    fclose(in);
    fclose(out);
    fclose(err);
    r.out.assign(out_buf, out_len);
    r.err.assign(err_buf, err_len);
    free(out_buf);
    free(err_buf);
    return r;
}

#endif
