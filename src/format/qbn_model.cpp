#include "format/qbn_model.h"

#include <algorithm>

#include "format/qbn_constants.h"

namespace qz {

void finalize_labels(LabelsModel& model) {
    for (auto& l : model.labels) l.hash = label_hash(l.name);
    std::stable_sort(model.labels.begin(), model.labels.end(),
                     [](const LabelRecord& a, const LabelRecord& b) { return (a.hash >> 24) < (b.hash >> 24); });
    // Bucket b starts at the first label whose top byte is b or higher, so an
    // empty bucket points at the next label and a scan from it finds nothing
    // that belongs to it.
    size_t k = 0;
    for (uint32_t b = 0; b < kLabelBuckets; ++b) {
        while (k < model.labels.size() && (model.labels[k].hash >> 24) < b) ++k;
        model.bucket_starts[b] = static_cast<uint32_t>(k);
    }
    model.bucket_starts[0] = 0;
}

uint32_t ScriptBodyModel::add_expression(const std::vector<uint8_t>& code) {
    const uint32_t offset = static_cast<uint32_t>(expr_data.size());
    expr_data.insert(expr_data.end(), code.begin(), code.end());
    return offset;
}

void ScriptBodyModel::add_argument(InstructionModel& ins, uint8_t id, uint8_t eval_type,
                                   const std::vector<uint8_t>& code, uint8_t op) {
    ArgumentRecord r;
    r.id = id;
    r.eval_type = eval_type;
    r.op = op;
    r.length = static_cast<uint32_t>(code.size());
    r.offset = add_expression(code);
    ins.args.push_back(r);
}

}  // namespace qz
