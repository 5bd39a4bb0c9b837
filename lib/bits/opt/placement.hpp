#pragma once
// Defines the placement stage: the block in which each node computes its value.

namespace tamrix::impl {

class op_base;

// Stage 1, the one stage that runs with and without optimisation: the text needs every value
// computed in a block where each of its users can read it, and no statement moved out of the
// condition or loop it was recorded in. A node attached to the block it was recorded in executes
// there and stays there: users in enclosing blocks are ordered after that whole block by the
// automatic dependencies. A node nobody attached goes to the innermost block that holds every
// block in which a user needs it; the channels of one image read, which one statement reads
// together, go to the block that holds every user of any of them.
// Invariant: the block that declares a register (the node that writes no other node's register)
// holds every node that writes it, however long the chain of writers; a writer itself stays where
// it is, as moving it out of its block would make a conditional write unconditional. A node whose
// placement changes goes back to stage 0 with its operands, whose placement follows from it.
void place(op_base* x);
// Stage 1 for every node waiting in stage list 0, with the blocks place would give them: each
// node's block is computed once the blocks it depends on are final, so that the stage stays
// linear in the size of the graph where placing nodes in waiting order would walk a node with
// many users once for every user.
void place_pending();

}  // namespace tamrix::impl
