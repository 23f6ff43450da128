/*===----------------------------------------------------------------------===//
// lumo: the C interface of the NetworKit bridge
//
// The bridge is a shared library of ours built from the networkit wheel's headers and opened at run time. It is the
// only code that includes NetworKit; lumo sees nothing of it but this interface. Node ids are 0..n-1; every result
// is one double per node unless the algorithm says otherwise.
//===----------------------------------------------------------------------===*/
#ifndef LUMO_GRAPH_NK_BRIDGE_H
#define LUMO_GRAPH_NK_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the layout of lumo_nk_request or the meaning of an algorithm code changes. */
#define LUMO_NK_BRIDGE_ABI 1

enum lumo_nk_algorithm {
	LUMO_NK_PAGERANK = 1,               /* params: damping, tolerance, max_iter */
	LUMO_NK_EIGENVECTOR = 2,            /* run by lumo itself, never sent to the bridge */
	LUMO_NK_BETWEENNESS = 3,            /* params: num_pivots */
	LUMO_NK_COMPONENTS = 4,             /* weakly connected component index per node */
	LUMO_NK_LOUVAIN = 5,                /* params: max_levels, max_sweeps */
	LUMO_NK_INFOMAP = 6,                /* run by lumo itself, never sent to the bridge */
	LUMO_NK_LABEL_PROPAGATION = 7,      /* run by lumo itself, never sent to the bridge */
	LUMO_NK_LEIDEN = 8,                 /* params: resolution, max_levels */
	LUMO_NK_ACYCLIC = 9,                /* one value: 1 when the directed graph has no cycle */
	LUMO_NK_DIAMETER = 10,              /* two values: lower and upper bound of the hop diameter */
	LUMO_NK_TRIANGLES = 11,             /* run by lumo itself: triangles through each node */
	LUMO_NK_CLUSTERING = 12             /* run by lumo itself: local clustering coefficient of each node */
};

typedef struct lumo_nk_request {
	int32_t algorithm;
	int64_t num_nodes;
	int64_t num_edges;
	const int64_t *src;
	const int64_t *dst;
	/* NULL for an unweighted graph. */
	const double *weight;
	int32_t directed;
	int32_t num_threads;
	uint64_t seed;
	double params[4];
} lumo_nk_request;

/* Returns LUMO_NK_BRIDGE_ABI. */
typedef int32_t (*lumo_nk_abi_fn)(void);
/* The NetworKit version the bridge was built with, as "major.minor.patch". */
typedef const char *(*lumo_nk_version_fn)(void);
/* Runs one algorithm. `out` holds `out_len` doubles. Returns 0 on success; otherwise writes a message (at most
 * error_len bytes, NUL-terminated) and returns non-zero. Never throws. */
typedef int32_t (*lumo_nk_run_fn)(const lumo_nk_request *request, double *out, int64_t out_len, char *error,
                                  size_t error_len);

#ifdef __cplusplus
}
#endif

#endif
