#pragma once
// How much a reader's error says about its cause.

namespace base {

// By contract an error names only the kind of failure. The operator who runs
// a pass by hand may ask for its cause as well; the entry decides that once
// for the whole pass and hands it to the reader, which reads no environment.
enum class Detail : bool { kind_only, with_cause };

}  // namespace base
