// Helpers shared by the compiled-format and evaluator tests: a small
// variable table standing in for the variable store, and a capture of the
// numbered reports.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/report.h"
#include "script/variable_access.h"

namespace qz::test {

// The setters below fill just the value vector that matches the type. Elements lie flat, and dims
// is not checked against their number.
struct FakeVariable {
    VarType type = VarType::Int;
    std::vector<int64_t> dims;  // empty for a scalar
    std::vector<int64_t> ints;
    std::vector<double> floats;
    std::vector<std::string> texts;
};

// Reads look a number up without inserting it, and an unset number or an element out of range
// yields 0 or empty text instead of an error.
class FakeVariables : public VariableAccess {
public:
    std::map<int32_t, FakeVariable> vars;

    // Replaces the whole variable, so values, type and dims from an earlier setter are gone.
    void set_int(int32_t n, std::vector<int64_t> values, std::vector<int64_t> dims = {}) {
        vars[n] = FakeVariable{VarType::Int, std::move(dims), std::move(values), {}, {}};
    }
    void set_float(int32_t n, std::vector<double> values, std::vector<int64_t> dims = {}) {
        vars[n] = FakeVariable{VarType::Float, std::move(dims), {}, std::move(values), {}};
    }
    void set_text(int32_t n, std::vector<std::string> values, std::vector<int64_t> dims = {}) {
        vars[n] = FakeVariable{VarType::Text, std::move(dims), {}, {}, std::move(values)};
    }

    // Numbers below 1000 exist without being set and read as Int 0; 1000 itself exists only once
    // it is in the map.
    bool exists(int32_t n) const override { return n < 1000 || vars.count(n) != 0; }
    VarType type(int32_t n) const override {
        auto it = vars.find(n);
        return it == vars.end() ? VarType::Int : it->second.type;
    }
    int dimension_count(int32_t n) const override {
        auto it = vars.find(n);
        return it == vars.end() ? 0 : int(it->second.dims.size());
    }
    // Unlike the other lookups this throws std::out_of_range for an unset number or a bad index,
    // so check dimension_count() first.
    int64_t dimension(int32_t n, int i) const override { return vars.at(n).dims.at(size_t(i)); }
    // The element index e is flat and dims plays no part in it.
    int64_t read_int(int32_t n, int64_t e) override {
        auto it = vars.find(n);
        if (it == vars.end()) return 0;
        const auto& v = it->second;
        if (v.type == VarType::Int) return e >= 0 && size_t(e) < v.ints.size() ? v.ints[size_t(e)] : 0;
        // The cast drops the fraction towards zero: 2.9 reads as 2 and -2.9 as -2. Text is not
        // parsed, so "12" reads as 0.
        if (v.type == VarType::Float)
            return e >= 0 && size_t(e) < v.floats.size() ? int64_t(v.floats[size_t(e)]) : 0;
        return 0;
    }
    double read_float(int32_t n, int64_t e) override {
        auto it = vars.find(n);
        if (it == vars.end()) return 0;
        const auto& v = it->second;
        if (v.type == VarType::Int) return e >= 0 && size_t(e) < v.ints.size() ? double(v.ints[size_t(e)]) : 0;
        if (v.type == VarType::Float) return e >= 0 && size_t(e) < v.floats.size() ? v.floats[size_t(e)] : 0;
        return 0;
    }
    std::string read_text(int32_t n, int64_t e) override {
        auto it = vars.find(n);
        // Numbers are not formatted: an Int or Float variable reads as empty text.
        if (it == vars.end() || it->second.type != VarType::Text) return {};
        const auto& t = it->second.texts;
        return e >= 0 && size_t(e) < t.size() ? t[size_t(e)] : std::string();
    }
};

// Collects the reports made while it lives.
class ReportCapture {
public:
    ReportCapture() {
        // The reporter holds this object's address, so the capture must stay where it was built
        // and not be copied or moved.
        set_error_reporter([this](const ErrorReport& r) { reports.push_back(r); });
    }
    // Clears the reporter instead of restoring an earlier one, so use one capture at a time.
    ~ReportCapture() { set_error_reporter(nullptr); }
    // Keeps the order of the reports and any repeats, so a test can compare the whole list.
    std::vector<int> numbers() const {
        std::vector<int> n;
        for (const auto& r : reports) n.push_back(r.number);
        return n;
    }
    std::vector<ErrorReport> reports;
};

}  // namespace qz::test
