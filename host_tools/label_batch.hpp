// zu-factory-label --batch: the labels of a whole production batch, one "MAC,model" line in, one
// label line out, read and written in large pieces.
#pragma once

// Labels every "MAC,model" line of standard input for the users (at least one), keyed when
// master_path is not null; 0, 1 after a malformed line, 2 when the batch cannot be read or
// written or a user name or the master key is refused (after saying why).
int label_batch(const char *master_path, char **users, int user_count);
