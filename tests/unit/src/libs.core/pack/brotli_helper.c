/* Compresses (c) or decompresses (d) standard input to standard output with libbrotli's one-shot calls. */
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 2 || (strcmp(argv[1], "c") && strcmp(argv[1], "d"))) {
        fprintf(stderr, "usage: brotli_helper c|d < in > out\n");
        return 2;
    }
    size_t size = 0, cap = 1 << 16;
    unsigned char* in = malloc(cap);
    size_t n;
    while ((n = fread(in + size, 1, cap - size, stdin)) > 0) {
        size += n;
        if (size == cap) in = realloc(in, cap *= 2);
    }
    size_t out_size = argv[1][0] == 'c' ? BrotliEncoderMaxCompressedSize(size) + 16 : size * 64 + (1 << 20);
    unsigned char* out = malloc(out_size);
    int ok = argv[1][0] == 'c'
                 ? BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, size, in, &out_size, out)
                 : BrotliDecoderDecompress(size, in, &out_size, out) == BROTLI_DECODER_RESULT_SUCCESS;
    if (ok) fwrite(out, 1, out_size, stdout);
    free(in);
    free(out);
    if (!ok) {
        fprintf(stderr, "brotli_helper: failed\n");
        return 1;
    }
    return 0;
}
