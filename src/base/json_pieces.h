// Reading a file that holds one large JSON object a batch of members at a time, never holding its text whole.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace tarv {

// Reads the file at path a block at a time, handing every block to raw, and splits its text, when it is one JSON
// object, into batches of consecutive members of about 256 KiB, each handed to batch as a JSON object text of its
// own; together the batches give a reader the same members in the same order as the whole text. Returns whether
// every member went out in a batch and every batch returned true; false when the text is not one object (it is
// then still read to its end for raw), and the caller decodes it whole.
Result<bool> readObjectInBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                                 const std::function<bool(std::string_view)>& batch);
// The same, splitting also the elements of a member whose value is an array (a manifest's files): a batch that goes
// on with the array the one before left open holds that member alone, {"files":[<the next elements>...]}, and
// comes with continued set; its reader adds them to the list, where a member of its own would start one afresh.
Result<bool> readObjectInBatches(const Path& path, const std::function<void(std::string_view)>& raw,
                                 const std::function<bool(std::string_view batch, bool continued)>& batch);

}  // namespace tarv
