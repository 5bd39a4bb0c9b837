#pragma once
// Random valid kernel programs: a program tree, its generator, a readable printer and a host
// interpreter that computes what a kernel recorded from the tree must compute.
//
// A program works on variables of several types (uint, int, float, half, 64-bit integers,
// double, bool) with arithmetic, comparisons, selects, shifts and rotations, the layer's math
// functions, if / else-if / else chains, counted and flag loops with break and continue, global,
// threadgroup and private arrays (aliasing indices, pointers, several values stored side by side),
// barriers and WELL512 draws. Every program is valid and deterministic by construction:
//   - integer divisors are guarded away from 0 (and -1 for signed types); shift counts stay below
//     the width unless the feature asks for wide counts;
//   - floating values stay exact: variables and memory hold multiples of 1/4 within ±R of their
//     type, and an arithmetic operation is only generated where its exact result fits the type's
//     significand (a bound on magnitude and fractional bits is kept per expression), so the
//     optimiser's float rewrites (x*0, x-x, x==x, reassociation) cannot change a result; no NaN
//     or infinity ever arises;
//   - threads share threadgroup (and global) memory only between barriers at the top level: in
//     each phase an array is either written by every thread in its own slice only, or read by
//     all and written by none, or (4-byte integers, and float by minimum or maximum) updated by
//     atomics of all, of one operation (so that any order of the threads gives the same: the
//     values a float minimum or maximum takes are never -0, so that the element's sign of zero
//     does not depend on the order either), and otherwise neither read nor written;
//   - every thread of a work-group reaches the same barriers, work-group functions and exchanges:
//     they stand at the top level or in ifs and counted loops whose conditions and trip counts are
//     the work-group's (built from constants, the group id, work-group reductions and the
//     variables of such loops), with no break or continue of such a loop;
//   - reads of neighbours (local id +- 1, +- half the local size) are clamped into the work-group
//     or guarded; image coordinates are masked into the image;
//   - a break or continue leaves a loop of the work-group only from ifs of the work-group, so
//     that its threads leave together;
//   - sweeps (loops over the work-group's part of an array in rounds of one element per thread)
//     read only arrays that the phase shares, at indices that stay inside the part.
// The layer's math functions (floor, ceil, round, abs, min, max, clamp, clz, popcount and the
// floating classifications) are exact, so every result is compared bit for bit.
#include <cstdint>
#include <string>
#include <vector>

namespace tamrix::test::rk {

// Value types. b is bool.
enum class ty : std::uint8_t { u32, i32, f32, f16, u64, i64, f64, b };
constexpr int type_count = 8;
const char* type_name(ty t);
bool is_float(ty t);
bool is_signed_int(ty t);
bool is_int(ty t);  // u32, i32, u64, i64
int width(ty t);    // bits

// Operations of expressions.
enum class op : std::uint8_t {
  // one operand
  neg, bitnot, boolnot, abs, floor, ceil, round, clz, popcount, isfinite, isnan, isnormal,
  convert,
  // two operands
  add, sub, mul, div, mod, band, bor, bxor, shl, shr, rotate, land, lor, eq, ne, lt, le, gt, ge,
  min, max,
  // three operands
  select, clamp
};
const char* op_name(op o);

// Memory spaces of arrays, and how an access finds its element.
enum class space : std::uint8_t { global, local, priv };
enum class access : std::uint8_t {
  own_mask,     // the thread's slice: slice start + (raw & (m - 1))
  own_mod,      // the thread's slice: slice start + raw % m
  shared_mask,  // the work-group's part: group start + (raw & (L m - 1))  (reads only)
  neighbour,    // the slice of a neighbouring thread of the work-group: group start + n m +
                // (raw & (m - 1)) for local id n = lid + d (expr::sub; reads only)
  swept,        // in a sweep: the work-group's part, group start + x for x an index of the
                // sweep's variable (args[0]) of the form sweep_form(sub) with parameter args[1]
                // (a constant); reads only
  // In a grid-stride loop (stmt::grid), global arrays of P = G m elements (G the threads of the
  // grid, m the slice) seen whole:
  pass,         // the pass's own element: start + i, args[0] the loop's variable i
  anywhere,     // any element: start + raw % P (reads only, of arrays the loop stores to nowhere)
  mirrored,     // the element of pass P - 1 - i: start + P - 1 - i, args[0] the loop's variable
                // (stores only, to an array the loop reads nowhere)
  row,          // the element of a counted loop's variable j in a pass (below 8): start + j, args[0]
                // the variable (reads only, of arrays the loop stores to nowhere)
};

// Indices x of a sweep's variable i over the work-group's part of P = L m elements of an array
// (L the local size, a power of two, w half of it; i runs from w to P - w in steps of L):
enum class sweep_form : std::uint8_t {
  offset,   // i + d, d = -1, +1, -w, +w, 0 for parameter 0..4
  flip,     // i ^ j, j the parameter (below m)
  shift_up, // (i << s) & (P - 1), s the parameter (1..3)
  shift_down,  // i >> s, s the parameter (1..3)
  scaled,   // (i * k) & (P - 1), k the parameter (odd, below 16)
};
constexpr int sweep_form_count = 5;
// The index x of form f with parameter c for sweep variable i.
std::uint32_t sweep_index(sweep_form f, std::uint32_t c, std::uint32_t i, unsigned local_size, unsigned slice);

// Neighbours of a thread in its work-group (expr::sub of neighbour loads, stmt::aux of
// exchanges): sub & 3 picks d = -1, +1, -w, +w, with w half the local size (rows of w threads);
// with sub & 4 a neighbour outside the work-group reads 0 (the read is guarded), else the local id
// is clamped into the work-group.
int neighbour_offset(unsigned sub, unsigned local_size);

// Images of a batch: two input images of image_width x image_height pixels (four channels:
// float on the floating grid, and uint), and two output images (float and uint) one pixel per
// thread wide, of which a program writes rows image_row .. image_row + image_rows - 1.
constexpr unsigned image_width = 16, image_height = 8, image_rows = 2;
enum class image_form : std::uint8_t {
  read,           // integer coordinates
  sample_nearest, // at (x + 0.5 + dx, y + 0.5), clamped to the edge
  sample_linear,  // at (x + 1 + dx, y + 0.5), clamped to the edge: the mean of two pixels
};

struct expr {
  enum kind_t : std::uint8_t { konst, var, tid, unary, binary, ternary, load, ptr_load, image_read };
  kind_t kind = konst;
  ty t = ty::u32;       // result type
  op o = op::add;
  access mode = access::own_mask;
  std::uint64_t bits = 0;  // konst: the value's bits; var: id; tid: 0 global, 1 local, 2 group;
                           // load: array id; ptr_load: pointer id; image_read: 0 the float
                           // input image (t float), 1 the uint one (t uint)
  std::uint8_t sub = 0;    // load with access::neighbour: the neighbour (neighbour_offset);
                           // image_read: image_form | channel << 2 | (dx + 1) << 4
  std::vector<expr> args;  // load / ptr_load: the raw index (uint); image_read: raw x and raw y
                           // (uint; masked into the image)
};

struct block;

struct stmt {
  enum kind_t : std::uint8_t {
    decl,        // new variable id = e[0]
    assign,      // variable id = e[0]
    store,       // array id [e[0]] = e[1] (mode)
    vstore,      // array id: e[1..k] side by side at slice start + (e[0] & (m/k - 1)) * k
    ptr_decl,    // new pointer id into array aux = slice start + (e[0] & (m/2 - 1))
    ptr_set,     // pointer id = slice start of its array + (e[0] & (m/2 - 1))
    ptr_store,   // pointer id [e[0] & (m/2 - 1)] = e[1]
    chain,       // if e[0] {blocks[0]} else-if e[1] {blocks[1]} ... [else {blocks.back()}]
    loop,        // for (variable id = e[0]; id < e[1]; id += step) blocks[0]; e[1] once
    wloop,       // counter id = e[0]; while (counter != 0 && e[1]) { counter -= 1; blocks[0] }
    brk,
    cont,
    barrier,     // threads of the work-group wait; aux: the array (-1: all memory)
    draw,        // variable id = WELL512 draw of its type (floating: floor(d * 64) * 0.25)
    draw_store,  // array id: aux raw draws of its element type side by side at place e[0]
    atomic,      // array id [shared_mask place of e[0]] = atomic op aux (atomic_op) with e[1]
    group_fn,    // new variable id = work-group function aux (group_function) of e[0]
    exchange,    // new variable id = e[0] of the neighbour aux (neighbour_offset) through
                 // threadgroup memory, between barriers
    image_write, // output image id (0 float, 1 uint) at (global id, program's row + aux) = e[0..3]
    sweep,       // for (variable id = local id + w; id < L m - w; id += L) blocks[0], with L, m and
                 // w of the arrays its loads read (aux: the slice m); the block assigns variables
                 // from reads of the work-group's part (access::swept) only. With group set, a walk
                 // of the work-group: id from w in steps of max(L / 4, 1), every thread alike
    grid,        // for (uint id = global id; id < G * aux - min(step, G * aux); id += G) blocks[0],
                 // G the threads of the grid: a grid-stride loop, the only statement of its
                 // program. Its block reaches global arrays only, through access::pass,
                 // access::anywhere and access::mirrored: an array it stores to it reads only at
                 // the pass's element (pass stores) or nowhere (mirrored stores), so that each
                 // element is written by one pass and read by no other.
  };
  kind_t kind = assign;
  int id = -1;
  int aux = 0;
  std::int64_t step = 1;
  bool has_else = false;
  access mode = access::own_mask;
  bool fill = false;  // fills an array before its first read (kept by the reduction)
  bool group = false; // chain, loop, wloop: the conditions or bounds are the work-group's; the blocks
                      // may hold barriers, work-group functions and exchanges, and the blocks of
                      // a loop's ifs of the work-group break and continue
  std::vector<expr> e;
  std::vector<block> blocks;
};

struct block {
  std::vector<stmt> stmts;
};

enum class atomic_op : std::uint8_t { add, band, bor, bxor, min, max };
constexpr int atomic_op_count = 6;
enum class group_function : std::uint8_t {
  reduce_add, reduce_min, reduce_max,  // the same in every thread
  scan_inclusive_add, scan_inclusive_min, scan_inclusive_max, scan_exclusive_add
};
constexpr int group_function_count = 7;

struct variable {
  ty t;
  bool assignable = true;  // loop variables and loop counters are not assigned by the program
  bool uniform = false;    // the same in every thread of a work-group (never assigned)
};

struct array {
  space s;
  ty t;
  unsigned slice;        // elements per thread (power of two, at least 4)
  std::uint64_t base = 0;  // global arrays: first element in the output buffer of their type
};

struct pointer {
  int array;
};

// A program: its top-level block (barriers and draws only there), the variables, arrays and
// pointers it declares. Every top-level variable is an output (stored after the body).
struct program {
  std::uint64_t seed = 0;
  std::string kind;
  std::vector<variable> vars;
  std::vector<array> arrays;
  std::vector<pointer> pointers;
  block body;
  bool uses_rnd = false;
  bool side_by_side = true;  // outputs of a thread next to each other (else one variable's
                             // outputs of all threads next to each other)
  std::vector<int> outputs;  // top-level variables in output order
  bool uses_images = false;
  std::uint64_t image_row = 0;  // first row of the output images it writes (place_images)
};

// Whether p is a grid-stride loop alone (stmt::grid), which runs in a kernel of its own.
bool is_grid_program(const program& p);

// What the generator may use. The kinds of the generator are presets of these; a test switches
// features off where a fault not mended yet would make every run fail.
struct features {
  bool floats = true, halves = true, doubles = true, int64 = true;
  bool division = true, shifts = true, rotations = true;
  bool shift64 = true;               // shifts and rotations of 64-bit values
  bool wide_shift_counts = true;     // shift counts of any value (taken modulo the width)
  bool constant_shift_counts = true;
  bool unordered_clamp = true;       // clamp bounds in any order (constants too)
  bool division_in_loop_conditions = true;  // integer division in a flag loop's condition
  bool math = true;                  // abs, floor, ceil, round, clz, popcount, classifications
  bool ifs = true, loops = true, while_loops = true, break_continue = true;
  bool global_mem = true, local_mem = true, private_mem = true, pointers = true,
       barriers = true, vector_stores = true;
  bool rnd = true, rnd_floats = true;  // WELL512 draws, and of floating types
  bool side_by_side = true;          // a thread's outputs stored side by side
  bool group_control = true;         // barriers, work-group functions and exchanges in ifs and
                                     // loops of the work-group
  bool group_functions = true;       // work-group reductions and scans
  bool atomics = true;               // atomic updates of 4-byte integer arrays (in loops too)
  bool neighbours = true;            // reads of neighbouring threads' memory, and exchanges
  bool images = true;                // image reads, samples and writes
  // Shapes added later, drawn from a random stream of their own so that the programs of earlier
  // seeds stay as they were with them switched off:
  bool group_exits = true;           // break and continue out of loops of the work-group
  bool sweeps = true;                // loops over the work-group's part of an array in rounds,
                                     // reading it at neighbours and computed indices
  bool group_while = true;           // flag loops of the work-group (barriers in while loops)
  bool kept_pointers = true;         // pointers into threadgroup and private arrays used on
                                     // both sides of a barrier
  bool grid_loops = true;            // programs of one grid-stride loop over whole global arrays
                                     // (such a program runs in a kernel of its own)
  bool float_atomics = true;         // atomic minimum and maximum of float arrays (a
                                     // compare-and-exchange loop where the device has no native one)
  bool grid_rows = true;             // grid-stride passes that sum a row [lo, hi) of an array read at
                                     // the row's counter, as a sparse product's rows are
  int size = 10;                     // statements of the top level, about
  int w_memory = 10, w_rnd = 4;      // weights (percent) of memory statements and draws
  int w_grid = 15;                   // percent of programs that are a grid-stride loop
};

// The kinds: "mixed" (everything), "int" (integer arithmetic and control flow), "float"
// (floating arithmetic and conversions), "memory" (arrays, pointers, barriers, stores side by
// side), "rnd" (WELL512 draws).
const std::vector<std::string>& kinds();
features features_of(const std::string& kind);

program generate(std::uint64_t seed, const std::string& kind, const features& f);

// "" when p keeps the rules that make a program valid and deterministic (see the top of this
// file), else the first rule it breaks. Generated programs keep them; reductions are checked.
std::string check_valid(const program& p);

// The programs one step smaller than p (statements removed or inlined, outputs dropped,
// expressions replaced by an operand or a constant), the larger cuts first, valid or not: the
// k-th of them, k < shrink_steps(p).
std::size_t shrink_steps(const program& p);
program shrink_step(const program& p, std::size_t k);

// The program as C++ of the header layer, readably.
std::string to_text(const program& p);

// Threads of a run: work-groups of local_size threads.
struct geometry {
  unsigned local_size = 8;
  unsigned groups = 2;
  unsigned threads() const { return local_size * groups; }
};

// Output words of a program per type (u32 holds the bool outputs too), for a geometry; global
// arrays are placed by place_arrays.
std::vector<std::uint64_t> output_words(const program& p, const geometry& g);
// Places the global arrays of p at base[t] onward in the output buffer of their type and advances
// base[t] past them.
void place_arrays(program& p, const geometry& g, std::vector<std::uint64_t>& base);
// Places the output image rows of p (if it uses images) at rows onward and advances rows.
void place_images(program& p, unsigned& rows);

// Memory of a run as the host sees it: one buffer per type, of raw little-endian elements
// (u32 words for u32 and bool, 2 bytes for half, 8 bytes for 64-bit types).
struct memory_image {
  std::vector<std::vector<std::uint64_t>> buf;  // [type] elements (bits)
  // Images: [0] float, [1] uint; four channels a pixel, x fastest (bits). Outputs are
  // geometry::threads() pixels wide.
  std::vector<std::uint64_t> image_in[2], image_out[2];
};

// The state of the WELL512 generators of the run's threads (16 words each).
struct rnd_states {
  std::vector<std::uint32_t> words;
};

// Runs p on every thread of the geometry over mem, with its outputs at out_base[t] onward
// (placed as output_words says), advancing the rnd states (rnd.words: 16 per thread). Returns "" or what went wrong (an
// integer division fault: the generator never makes one, so this is a generator fault).
std::string interpret(const program& p, const geometry& g, const std::vector<std::uint64_t>& out_base,
                      memory_image& mem, rnd_states& rnd);

// Floating values of the variables' grid: multiples of 1/4 within ±R of the type.
double float_range(ty t);
// A random element value of an array or buffer of type t, as the generator makes its initial
// contents (floating values on the grid).
std::uint64_t random_element(ty t, std::uint64_t& state);

// The bits of a value as the host reads them.
std::string format_value(ty t, std::uint64_t bits);

}  // namespace tamrix::test::rk
