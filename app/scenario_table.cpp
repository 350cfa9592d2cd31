/*
 * Lists the self-check scenarios, each a name paired with the function that runs it, in one static
 * table that callers read through a span. Entries are kept in alphabetical order of name, and each
 * name spells out the function it points to.
 */
#include "scenario_table.h"

#include <array>

namespace zarn_selfcheck {

// Returns a view of the table. Each call yields the same elements in the same order.
std::span<const Scenario> scenario_table() {
  // Being static, the array lives for the whole program, so the span returned below never dangles.
  // Class template argument deduction fixes the element count at the eleven entries listed.
  static constexpr std::array scenarios{
      Scenario{"constrained_allocator_obeys_bounds_and_reuses_dead_storage",
               &constrained_allocator_obeys_bounds_and_reuses_dead_storage},
      Scenario{"encoder_graph_compiles_deterministically", &encoder_graph_compiles_deterministically},
      Scenario{"encoder_reference_is_finite_and_repeatable", &encoder_reference_is_finite_and_repeatable},
      Scenario{"live_allocations_do_not_overlap", &live_allocations_do_not_overlap},
      Scenario{"scheduler_coalesces_fanout_and_packs_disjoint_groups",
               &scheduler_coalesces_fanout_and_packs_disjoint_groups},
      Scenario{"scheduler_colors_ring_and_all_to_all_fanout", &scheduler_colors_ring_and_all_to_all_fanout},
      Scenario{"scheduler_is_deterministic_for_varied_transfer_graphs",
               &scheduler_is_deterministic_for_varied_transfer_graphs},
      Scenario{"scheduler_packs_an_all_tile_matching_into_one_epoch",
               &scheduler_packs_an_all_tile_matching_into_one_epoch},
      Scenario{"scheduler_relays_a_tensor_without_an_intermediate_launch",
               &scheduler_relays_a_tensor_without_an_intermediate_launch},
      Scenario{"scheduler_times_tile_role_conflicts_within_one_launch",
               &scheduler_times_tile_role_conflicts_within_one_launch},
      Scenario{"scheduler_uses_live_staging_as_a_later_phase_source",
               &scheduler_uses_live_staging_as_a_later_phase_source},
  };
  // Converts the array to a span of const Scenario by reference; no entries are copied.
  return scenarios;
}

}  // namespace zarn_selfcheck
