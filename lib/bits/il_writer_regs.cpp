// Statement emission: register naming, operand texts and vector statements.
#include "bits/il_writer_regs.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <sstream>
#include <typeinfo>

#include "bits/debug.hpp"
#include "bits/device.hpp"
#include "bits/il_writer2.hpp"
#include "bits/il_writer_ops.hpp"
#include "bits/resource.hpp"

namespace tamrix::impl {

std::vector<bool> lane_mask;
std::vector<std::vector<Tuint>> operand_lanes;
sequence_counter scalar_reg_counter;
std::uint64_t nodes_written = 0;

namespace {

bool building_for_metal() { return require_build_device().backend_id == backend_metal; }

// Lane count in a vector type name: 2, 3, or the next power of two (5 to 8 slots give 8).
std::size_t declared_lanes(std::size_t slots) {
  if (slots <= 3) return slots;
  std::size_t n = 4;
  while (n < slots) n *= 2;
  return n;
}

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

vec_info* last_group(vec_info* group) {
  while (group->successor) group = group->successor.get();
  return group;
}

// The statement has been written: the node forgets its operands and dependencies.
void finish_emission(op_base& node) {
  node.ops.clear();
  node.deps_sum = 0;
  node.deps.clear();
  if (!node.emitted) ++nodes_written;
  node.emitted = true;
}

// Whether the node m in another slot of n's group can be written in the same statement as n.
bool joins_statement(op_base& n, op_base& m) {
  if (m.emitted) return false;
  for (const auto& op : m.ops)
    if (!op->emitted || op->checknan_flag) return false;
  for (dep_link* dep : m.deps)
    if (!dep->key->emitted) return false;
  if (typeid(m) != typeid(n) || m.ops.size() != n.ops.size() || m.type_info() != n.type_info())
    return false;
  if (!n.can_vectorize_with(m)) return false;
  for (std::size_t k = 0; k < n.ops.size(); ++k) {
    op_base* a = n.ops[k].get();
    op_base* b = m.ops[k].get();
    const bool same_group = a->vec_link && a->vec_link == b->vec_link;
    const bool same_scalar = !a->vec_link && !b->vec_link && a == b;
    if (!same_group && !same_scalar) return false;
  }
  return true;
}

// Writes the statement of lane node n together with the ready lanes of its group.
void emit_vector(op_base& n) {
  n.save();
  vec_info& group = *n.vec_link;
  const std::size_t slots = group.slots.size();
  std::vector<bool> allowed(slots, true);
  std::size_t block = 1;
  while (block < slots) block *= 2;

  std::vector<bool> selected;
  std::vector<intrusive_ptr<op_base>> nodes;
  std::vector<std::vector<Tuint>> lanes;
  std::size_t count;
  for (;;) {
    selected.assign(slots, false);
    nodes.assign(slots, nullptr);
    lanes.assign(n.ops.size(), {});
    count = 0;
    for (std::size_t i = 0; i < slots; ++i) {
      op_base* m;
      if (i == n.vec_lane) {
        m = &n;
      } else {
        if (!group.slots[i].valid()) continue;
        m = group.slots[i].get();
        if (!allowed[i] || !joins_statement(n, *m)) continue;
      }
      selected[i] = true;
      nodes[i] = m;
      ++count;
      for (std::size_t k = 0; k < m->ops.size(); ++k) lanes[k].push_back(m->ops[k]->vec_lane);
    }
    if (count <= 4 || is_power_of_two(count)) break;
    // Too many lanes for one statement: keep the aligned half that holds n, and try again.
    block /= 2;
    for (std::size_t i = 0; i < slots; ++i)
      if ((i & block) != (n.vec_lane & block)) allowed[i] = false;
  }

  const std::vector<bool> saved_mask = lane_mask;
  const std::vector<std::vector<Tuint>> saved_lanes = operand_lanes;
  if (building_for_metal() && dynamic_cast<op_per_lane_text*>(&n) == nullptr) {
    lane_mask = selected;
    operand_lanes = lanes;
    n.calc();
  } else {
    for (std::size_t i = 0; i < slots; ++i) {
      if (!selected[i]) continue;
      op_base& m = *nodes[i];
      operand_lanes.assign(m.ops.size(), {});
      for (std::size_t k = 0; k < m.ops.size(); ++k) operand_lanes[k] = {m.ops[k]->vec_lane};
      lane_mask.assign(slots, false);
      lane_mask[i] = true;
      m.calc();
    }
  }
  lane_mask = saved_mask;
  operand_lanes = saved_lanes;

  for (const auto& m : nodes)
    if (m) finish_emission(*m);
  assert(n.regstr() != "");
  for (const auto& m : nodes)
    if (m && m->regstr().empty()) m->set_regstr(n.regstr());
}

// Writes one label into a comment: no "//" or "*/" may come out, nor quotes, backslashes or
// characters that are not printable ASCII.
void write_clean_label(std::string& out, const std::string& label) {
  char previous = 0;  // the previously copied character
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    const char next = i + 1 < label.size() ? label[i + 1] : 0;
    if (c == '/' && next == '/') {
      out += " / ";
      continue;
    }
    if (c == '*' && next == '/') {
      out += " * ";
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || c == '"' || c == '\\') continue;
    out += c;
    if ((c == '/' && previous == '*') || ((c == '*' || c == '/') && previous == '/')) out += ' ';
    previous = c;
  }
}

}  // namespace

std::string op_base::save() {
  generation_state& g = gen_state();
  if (type_info() == &gpu_ti<double>::info) g.extensions.insert("cl_khr_fp64");
  if (type_info() == &gpu_ti<half_float::half>::info) g.extensions.insert("cl_khr_fp16");

  if (regstr().empty()) {
    if (!vec_link) {
      char name[16] = {'r'};
      char* end = std::to_chars(name + 1, name + sizeof name, scalar_reg_counter.counter++).ptr;
      set_regstr(std::string(name, end));
      // The statement the caller writes next declares the register where it assigns it.
      write_text({type_str(*this), " "});
    } else if (type_info() != &gpu_ti<void>::info) {
      vec_info* group = last_group(vec_link.get());
      if (group->regstr.empty()) {
        group->regstr = "v" + std::to_string(g.reg_counter++);
        g.decls << type_str(*this);
        if (group->slots.size() > 1) g.decls << declared_lanes(group->slots.size());
        g.decls << " " << group->regstr << ";\n";
      }
      set_regstr(group->regstr);
    } else {
      set_regstr("void");
    }
  }
  check_assertion(!regstr().empty(), "lib/bits/il_writer_opbase", 820, "regstr() != \"\"",
                  __PRETTY_FUNCTION__, "lib/bits/il_writer_opbase");

  std::string text = regstr();
  if (!name_list.empty()) text += " /* " + names_comment(*this) + " */ ";
  if (!lane_mask.empty()) {
    std::vector<Tuint> lanes;
    for (std::size_t i = 0; i < lane_mask.size(); ++i)
      if (lane_mask[i]) lanes.push_back(static_cast<Tuint>(i));
    text += swiz(lanes);
  } else if (vec_link) {
    text += swiz({vec_lane});
  }
  return text;
}

std::string op_base::load(const std::vector<Tuint>* lanes, Tbool) {
  if (lanes == nullptr && !emitted) {
    if (!vec_link) {
      // A scalar statement written while a vector statement is being written (an operand read
      // without lane list) must not take that statement's lanes for its own.
      std::vector<bool> saved_mask;
      std::vector<std::vector<Tuint>> saved_lanes;
      saved_mask.swap(lane_mask);
      saved_lanes.swap(operand_lanes);
      calc();
      lane_mask.swap(saved_mask);
      operand_lanes.swap(saved_lanes);
      finish_emission(*this);
    } else {
      emit_vector(*this);
    }
  }
  if (type_info() == &gpu_ti<double>::info) gen_state().extensions.insert("cl_khr_fp64");
  if (regstr().empty() && type_info() == &gpu_ti<void>::info) {
    // A node without value (a block marker, a store) has no register; its statement is written
    // through load all the same. Read as an operand, the text makes the compilation fail.
    std::ostringstream undefined;
    undefined << "REGSTR_UNDEFINED. this=" << static_cast<const void*>(this);
    return undefined.str();
  }
  // A register without name would reach the compiler as broken text: a broken invariant.
  check_assertion(!regstr().empty(), "lib/bits/il_writer_opbase", 1194, "regstr() != \"\"",
                  __PRETTY_FUNCTION__, "lib/bits/il_writer_opbase");
  std::string text = regstr();
  if (vec_link) text += lanes ? swiz(*lanes) : swiz({vec_lane});
  return text;
}

std::string type_str(const op_base& node) {
  const gpu_ti_base* type = node.type_info();
  std::string text;
  if (type->is_pointer())
    text = std::string(ptr_addrspace_metal(type->pointee_type(), node.pointer_scope).second) + " ";
  text += type->type_name();
  if (node.checknan_flag) text = "checknan<" + text + ">";
  return text;
}

std::string vec_type_str(const op_base& node) {
  std::string text = type_str(node);
  if (!lane_mask.empty()) {
    const auto lanes = std::count(lane_mask.begin(), lane_mask.end(), true);
    if (lanes != 1) text += std::to_string(lanes);
  }
  return text;
}

std::string load_index(op_base& node) {
  if (node.type_info()->is_float()) return "(uint)" + node.load();
  if (building_for_metal() && node.type_info()->width() == 8)
    return "as_type<size_t>(" + node.load() + ".to_uint2())";
  return node.load();
}

std::string names_comment(op_base& node) {
  node.name_list.sort();
  std::string text;
  for (std::size_t i = 0; i < node.name_list.size(); ++i) {
    if (i != 0) text += ", ";
    write_clean_label(text, node.name_list[i]);
  }
  return text;
}

}  // namespace tamrix::impl
