/*
 * Labels a batch of devices from standard input: each "MAC,model" line becomes one output line
 * holding that line, the device key when keyed, and each user's name and password. label_batch
 * cuts complete lines from a fixed input buffer and passes them to label_line, which checks the
 * line, derives through the shared Batch and appends to an output buffer that flush_output writes
 * in large pieces. Both buffers, the master key and the device key are wiped at the end.
 */
#include "label_batch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "account.hpp"
#include "device_password.hpp"
#include "io_loops.hpp"
#include "keyed_password.hpp"
#include "label_rules.hpp"
#include "secrets.hpp"

namespace {

// Lines of a batch are read and written through buffers of this size; a longer input line cannot
// be a MAC and a model the device reads whole, and is reported.
constexpr std::size_t kBatchBufferSize = 1 << 16;

// Output of a batch, written in large pieces.
struct BatchOutput {
    char data[kBatchBufferSize];
    std::size_t used;
    bool failed;
};

void flush_output(BatchOutput *out) {
    // After one failed write, later flushes write nothing but still empty the buffer, so labelling
    // goes on and the failure shows only in the exit status.
    if (!out->failed && out->used > 0 && write_all(STDOUT_FILENO, out->data, out->used) != 0) {
        std::fprintf(stderr, "%s: cannot write the labels: %s\n", kProgram, std::strerror(errno));
        out->failed = true;
    }
    out->used = 0;
}

// No room check here: label_line flushes first, so a whole line of up to max_line bytes fits.
void put(BatchOutput *out, std::string_view text) {
    std::memcpy(out->data + out->used, text.data(), text.size());
    out->used += text.size();
}

struct Batch {
    char **users;
    int user_count;
    std::size_t max_line;  // longest label line these users can give
    bool keyed;
    HmacSha256Key master;  // prepared once for the whole batch
    DeviceKey device;      // each device's overwrites the last one's
    PasswordWork work;
    BatchOutput out;
    unsigned long line_number;
    int status;
};

void label_line(Batch *batch, std::string_view line) {
    ++batch->line_number;
    if (!line.empty() && line.back() == '\r')  // lines from a spreadsheet on a PC
        line.remove_suffix(1);
    std::string_view mac_text, model_text;
    if (const char *problem = line_problem(line, &mac_text, &model_text)) {
        std::fprintf(stderr, "%s: line %lu: %s\n", kProgram, batch->line_number, problem);
        batch->status = 1;
        return;
    }
    char mac[kMacLineSize];
    char model[kModelLineSize];
    // line_problem has passed the MAC through valid_mac and kept the model under kModelLineSize
    // bytes, so the model and its terminator fit.
    std::memcpy(mac, mac_text.data(), mac_text.size());
    mac[mac_text.size()] = '\0';
    std::memcpy(model, model_text.data(), model_text.size());
    model[model_text.size()] = '\0';
    // A whole line always fits what is left, so a failure can take it back.
    if (batch->out.used + batch->max_line > sizeof batch->out.data)
        flush_output(&batch->out);
    // On a failed derivation used falls back to this mark, so a partly written label line never
    // reaches the output.
    std::size_t mark = batch->out.used;
    put(&batch->out, line);
    if (batch->keyed) {
        make_device_key(&batch->master, &batch->work.ctx, mac, &batch->device);
        put(&batch->out, ",");
        put(&batch->out, kDeviceKeyTag);
        put(&batch->out, std::string_view(batch->device.hex.data(), kKeyHexLength));
    }
    for (int i = 0; i < batch->user_count; ++i) {
        char password[kPasswordSize];
        Failure derived =
            batch->keyed ? derive_keyed_password_in(&batch->work, &batch->device.hmac, mac, model,
                                                    batch->users[i], password)
                         : derive_password_in(&batch->work, mac, model, batch->users[i], password);
        if (derived != Failure::kNone) {
            std::fprintf(stderr, "%s: line %lu: cannot derive a password\n", kProgram,
                         batch->line_number);
            batch->status = 1;
            batch->out.used = mark;
            return;
        }
        put(&batch->out, ",");
        put(&batch->out, batch->users[i]);
        put(&batch->out, " ");
        put(&batch->out, std::string_view(password, kPasswordLength));
    }
    put(&batch->out, "\n");
}

}  // namespace

int label_batch(const char *master_path, char **users, int user_count) {
    if (!valid_users(users, user_count))
        return 2;
    // Static: with its buffers the batch is too large for a stack.
    static Batch batch;
    static char input[kBatchBufferSize];
    batch.users = users;
    batch.user_count = user_count;
    // The MAC, a comma, a model under kModelLineSize characters and a line end; keyed adds a
    // comma, the tag and the hex key, and each user a comma, name, space and password, so users
    // "root" and "admin" add 6 and 7 plus two kPasswordLength.
    batch.max_line = kMacTextLength + 1 + kModelLineSize + 1;
    if (master_path != nullptr)
        batch.max_line += 1 + kDeviceKeyTag.size() + kKeyHexLength;
    for (int i = 0; i < user_count; ++i)
        batch.max_line += 1 + std::strlen(users[i]) + 1 + kPasswordLength;
    if (batch.max_line > sizeof batch.out.data) {
        std::fprintf(stderr, "%s: too many user names for one label line\n", kProgram);
        return 2;
    }
    if (master_path != nullptr) {
        if (load_master_key(master_path, &batch.master) != 0)
            return 2;
        batch.keyed = true;
    }
    std::size_t have = 0;
    bool skipping = false;  // inside a line too long to be a device's
    bool read_failed = false;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, input + have, sizeof input - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "%s: cannot read the batch: %s\n", kProgram, std::strerror(errno));
            read_failed = true;
            break;
        }
        // A last line without a line end is still labelled at end of input, unless it was being
        // skipped as too long.
        if (n == 0) {
            if (have > 0 && !skipping)
                label_line(&batch, std::string_view(input, have));
            break;
        }
        have += static_cast<std::size_t>(n);
        std::size_t start = 0;
        while (const void *end = std::memchr(input + start, '\n', have - start)) {
            std::size_t stop = static_cast<std::size_t>(static_cast<const char *>(end) - input);
            // The line end that closes a skipped line only stops the skipping; that line was
            // counted when it was reported.
            if (skipping)
                skipping = false;
            else
                label_line(&batch, std::string_view(input + start, stop - start));
            start = stop + 1;
        }
        // A full buffer with no line end holds a line too long to label; it is reported once, and
        // while skipping each buffer is dropped whole until a line end arrives.
        if (start == 0 && have == sizeof input && !skipping) {
            std::fprintf(stderr, "%s: line %lu: too long to be a MAC and a model\n", kProgram,
                         ++batch.line_number);
            batch.status = 1;
            skipping = true;
        }
        if (skipping)
            start = have;
        std::memmove(input, input + start, have - start);
        have -= start;
    }
    flush_output(&batch.out);
    wipe(&batch.master, sizeof batch.master);
    wipe(&batch.device, sizeof batch.device);
    wipe(&batch.work, sizeof batch.work);
    wipe(batch.out.data, sizeof batch.out.data);
    wipe(input, sizeof input);
    // A read or write failure outranks the status 1 left by malformed lines.
    if (read_failed || batch.out.failed)
        return 2;
    return batch.status;
}
