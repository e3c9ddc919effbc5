// Column programs: the transforms a model term, response, offset, weight or
// subset applies to columns of a big.matrix view, as a short postfix program
// run over a whole tile at a time. Each instruction is one loop over the
// tile's rows on double buffers of a small stack, so the cost per element is
// that of the arithmetic itself, never of a dispatch.
//
// Values follow R's rules: bigmemory's NA markers read as NA, NA in gives NA
// out, a comparison with NA is NA, FALSE & NA is FALSE and TRUE | NA is TRUE.
// Logical results are 1, 0 or NA as doubles. A program is checked once, by
// checkProgram(), before any tile runs it; evaluation then reads unchecked.
#ifndef KESTROVA_COLUMN_PROGRAM_H
#define KESTROVA_COLUMN_PROGRAM_H

#include "../data/base_r_values.h"
#include "row_tiles.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrova {

// The opcodes as R writes them (R/terms_engine.R keeps the same numbers).
enum class Op : int {
    COL = 1,  // push column `column` of the view
    CONST,    // push `value`
    ADD,
    SUB,
    MUL,
    DIV,
    POW,
    NEG,
    LOG,
    LOG1P,
    EXP,
    SQRT,
    ABS,
    LT,
    LE,
    GT,
    GE,
    EQ,
    NE,
    AND,
    OR,
    NOT
};
constexpr int firstOp = int(Op::COL);
constexpr int lastOp = int(Op::NOT);

// Limits that keep a program's stack small beside a tile: a term of R's
// formula grammar needs a handful of buffers.
constexpr int maxProgramDepth = 32;
constexpr std::size_t maxProgramLength = 4096;

struct Instruction {
    Op op = Op::CONST;
    RowIndex column = 0;  // COL: 0-based column of the view
    double value = 0;     // CONST
};

struct ColumnProgram {
    std::vector<Instruction> code;
    int depth = 0;         // stack buffers the program needs; set by checkProgram
    bool logical = false;  // its value is a comparison or a logical operation

    bool empty() const { return code.empty(); }
    // A program that only reads one column.
    bool isColumn() const { return code.size() == 1 && code[0].op == Op::COL; }
};

inline int operandsOf(Op op) {
    switch (op) {
    case Op::COL:
    case Op::CONST:
        return 0;
    case Op::NEG:
    case Op::LOG:
    case Op::LOG1P:
    case Op::EXP:
    case Op::SQRT:
    case Op::ABS:
    case Op::NOT:
        return 1;
    default:
        return 2;
    }
}

inline bool isLogicalOp(Op op) { return op >= Op::LT && op <= Op::NOT; }

// Checks every opcode, column and the stack, and sets depth and logical.
// `columns` is the view's column count; `name` names the program in errors.
inline void checkProgram(ColumnProgram& p, RowIndex columns, const std::string& name) {
    if (p.code.empty()) throw std::invalid_argument(name + " must have at least one instruction");
    if (p.code.size() > maxProgramLength)
        throw std::invalid_argument(name + " has more than " + std::to_string(maxProgramLength) + " instructions");
    int height = 0, deepest = 0;
    for (std::size_t i = 0; i < p.code.size(); ++i) {
        const Instruction& in = p.code[i];
        const int code = int(in.op);
        if (code < firstOp || code > lastOp)
            throw std::invalid_argument(name + ": instruction " + std::to_string(i + 1) + " has an unknown opcode");
        if (in.op == Op::COL && (in.column < 0 || in.column >= columns))
            throw std::invalid_argument(name + ": instruction " + std::to_string(i + 1) +
                                        " reads a column the big.matrix does not have");
        const int needs = operandsOf(in.op);
        if (height < needs)
            throw std::invalid_argument(name + ": instruction " + std::to_string(i + 1) +
                                        " takes more operands than the stack holds");
        height = height - needs + 1;
        deepest = std::max(deepest, height);
        if (deepest > maxProgramDepth)
            throw std::invalid_argument(name + " needs a stack deeper than " + std::to_string(maxProgramDepth));
    }
    if (height != 1) throw std::invalid_argument(name + " must leave exactly one value on its stack");
    p.depth = deepest;
    p.logical = isLogicalOp(p.code.back().op);
}

// One thread's stack buffers, `height` rows each.
struct ProgramStack {
    RowIndex height = 0;
    std::vector<double> values;

    void reserve(int depth, RowIndex rows) {
        height = rows;
        if (values.size() < std::size_t(depth) * std::size_t(rows)) values.resize(std::size_t(depth) * rows);
    }
    double* slot(int i) { return values.data() + std::size_t(i) * height; }
};

namespace program_detail {

// R's x^y: 1 when x is 1 or y is 0 whatever the other, x*x for y == 2.
inline double power(double x, double y) {
    if (x == 1.0 || y == 0.0) return 1.0;
    if (std::isnan(x) || std::isnan(y)) return x + y;
    if (y == 2.0) return x * x;
    return std::pow(x, y);
}

inline double truth(bool b) { return b ? 1.0 : 0.0; }

template <typename Compare>
inline void compare(double* a, const double* b, RowIndex m, Compare less) {
    for (RowIndex k = 0; k < m; ++k)
        a[k] = (std::isnan(a[k]) || std::isnan(b[k])) ? NA_REAL : truth(less(a[k], b[k]));
}

}  // namespace program_detail

// out[k] = the program's value at row first + k of the view, k < m; X is
// the view's first element, `stride` the distance between its columns. The
// stack must hold p.depth buffers of at least m rows.
template <typename T>
void evaluateProgram(const ColumnProgram& p, const T* X, RowIndex stride, RowIndex first, RowIndex m,
                     ProgramStack& stack, double* out) {
    using namespace program_detail;
    if (p.isColumn()) {
        const T* in = X + p.code[0].column * stride + first;
        for (RowIndex k = 0; k < m; ++k) out[k] = asBaseDouble(in[k]);
        return;
    }
    int top = 0;  // buffers in use
    for (const Instruction& in : p.code) {
        double* a = top >= 2 ? stack.slot(top - 2) : nullptr;
        double* b = top >= 1 ? stack.slot(top - 1) : nullptr;
        switch (in.op) {
        case Op::COL: {
            double* o = stack.slot(top++);
            const T* c = X + in.column * stride + first;
            for (RowIndex k = 0; k < m; ++k) o[k] = asBaseDouble(c[k]);
            break;
        }
        case Op::CONST: {
            double* o = stack.slot(top++);
            std::fill(o, o + m, in.value);
            break;
        }
        case Op::ADD:
            for (RowIndex k = 0; k < m; ++k) a[k] += b[k];
            --top;
            break;
        case Op::SUB:
            for (RowIndex k = 0; k < m; ++k) a[k] -= b[k];
            --top;
            break;
        case Op::MUL:
            for (RowIndex k = 0; k < m; ++k) a[k] *= b[k];
            --top;
            break;
        case Op::DIV:
            for (RowIndex k = 0; k < m; ++k) a[k] /= b[k];
            --top;
            break;
        case Op::POW:
            for (RowIndex k = 0; k < m; ++k) a[k] = power(a[k], b[k]);
            --top;
            break;
        case Op::NEG:
            for (RowIndex k = 0; k < m; ++k) b[k] = -b[k];
            break;
        case Op::LOG:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::log(b[k]);
            break;
        case Op::LOG1P:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::log1p(b[k]);
            break;
        case Op::EXP:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::exp(b[k]);
            break;
        case Op::SQRT:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::sqrt(b[k]);
            break;
        case Op::ABS:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::fabs(b[k]);
            break;
        case Op::LT:
            compare(a, b, m, [](double x, double y) { return x < y; });
            --top;
            break;
        case Op::LE:
            compare(a, b, m, [](double x, double y) { return x <= y; });
            --top;
            break;
        case Op::GT:
            compare(a, b, m, [](double x, double y) { return x > y; });
            --top;
            break;
        case Op::GE:
            compare(a, b, m, [](double x, double y) { return x >= y; });
            --top;
            break;
        case Op::EQ:
            compare(a, b, m, [](double x, double y) { return x == y; });
            --top;
            break;
        case Op::NE:
            compare(a, b, m, [](double x, double y) { return x != y; });
            --top;
            break;
        case Op::AND:
            // FALSE wins over NA; NA over TRUE.
            for (RowIndex k = 0; k < m; ++k)
                a[k] = (a[k] == 0.0 || b[k] == 0.0) ? 0.0 : (std::isnan(a[k]) || std::isnan(b[k])) ? NA_REAL : 1.0;
            --top;
            break;
        case Op::OR:
            // TRUE wins over NA; NA over FALSE.
            for (RowIndex k = 0; k < m; ++k) {
                const bool x = a[k] != 0.0 && !std::isnan(a[k]), y = b[k] != 0.0 && !std::isnan(b[k]);
                a[k] = (x || y) ? 1.0 : (std::isnan(a[k]) || std::isnan(b[k])) ? NA_REAL : 0.0;
            }
            --top;
            break;
        case Op::NOT:
            for (RowIndex k = 0; k < m; ++k) b[k] = std::isnan(b[k]) ? NA_REAL : truth(b[k] == 0.0);
            break;
        }
    }
    std::copy(stack.slot(0), stack.slot(0) + m, out);
}

}  // namespace Kestrova

#endif
