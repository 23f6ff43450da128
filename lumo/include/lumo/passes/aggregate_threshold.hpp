//===----------------------------------------------------------------------===//
// lumo: the pass that turns a threshold on a per-key aggregate into a semijoin
//
// `(SELECT agg(v) FROM s WHERE s.k = outer.x AND <uncorrelated>) > constant` in a WHERE clause is
// `outer.x IN (SELECT s.k FROM s WHERE <uncorrelated> GROUP BY s.k HAVING agg(v) > constant)`: the aggregate is
// computed once over its own rows, grouped by the key, before any join. Only for aggregates that are NULL over no
// rows (a missing key then fails the comparison either way), and for COUNT where the comparison is false for 0
// (`> 2`, `>= 1`). The key's equality may stand in an inner join's condition of the subquery too. Where the select
// also shows that very aggregate (and neither groups nor aggregates itself), the grouped subquery projects the
// aggregate beside the key and is joined instead, `JOIN (SELECT s.k AS k1, agg(v) AS v ... HAVING ...) ON k1 =
// outer.x`, and the shown value reads `v`: computed once, not once to filter and again to show.
//===----------------------------------------------------------------------===//
#pragma once

#include "lumo/ir/ir.hpp"

#include <string>
#include <vector>

namespace lumo {

//! Rows of the root select its caller keeps only for some values of one projection (`alias` IN `constants`, checked
//! SQL constants): a grouped subquery matched on that very column groups only those keys' rows.
struct KeptKeys {
	std::string alias;
	std::vector<std::string> constants;
};

void AggregateThresholdsAsSemijoins(ir::Select &root, const KeptKeys *kept = nullptr);

} // namespace lumo
