#pragma once
// Statement emission: register names and declarations, operand texts, vector statements.
//
// Every node writes its own statement through its calc operation. What those texts share is
// here and in op_base::save (the destination of a statement: names and declares the register)
// and op_base::load (how a statement reads another node: writes that node's statement first when
// it is not written yet, and joins the ready lanes of a vector group into one vector statement).
//
// A scalar node's register is "r<n>", declared where it is first assigned ("float r3 = ...");
// a vector group's register is "v<n>", declared once among the declarations ("float4 v1;"), and
// each statement assigns lanes through a lane selector ("v1.xy = ...").

#include <cstdint>
#include <string>
#include <vector>

#include "bits/il_writer_opbase.hpp"
#include "bits/lib/varlist.hpp"

namespace tamrix::impl {

// The lanes that the statement now being written assigns (one entry per slot of its vector
// group); empty outside vector statements.
extern std::vector<bool> lane_mask;
// For each operand position of the statement now being written, the lanes of that operand's
// register it reads, in lane order.
extern std::vector<std::vector<Tuint>> operand_lanes;
// Next number of a scalar register "r<n>"; restarts at 0 with every write loop.
extern sequence_counter scalar_reg_counter;
// How many nodes have written their statements (each counted once); it only grows.
extern std::uint64_t nodes_written;

// Node classes whose vector groups are written one statement per lane (splits and combines).
class op_per_lane_text {
 public:
  virtual ~op_per_lane_text() = default;
};

// The source type of the node's value ("float", "device float*", "checknan<int>").
std::string type_str(const op_base& node);
// type_str followed by the number of lanes the statement now being written assigns, when that
// number is not 1 ("float4").
std::string vec_type_str(const op_base& node);
// The node's text used as an array index.
std::string load_index(op_base& node);
// The node's host-side labels, sorted, cleaned for a comment and joined by ", ".
std::string names_comment(op_base& node);

}  // namespace tamrix::impl
