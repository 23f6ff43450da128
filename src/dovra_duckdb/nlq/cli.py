"""`python -m dovra_duckdb.nlq ask ...`: answer one question against a model named by module:attribute."""
import argparse
import contextlib
import importlib
import json
import sys


def _resolve(spec: str):
    if ":" not in spec:
        raise ValueError(f"expected 'module:attribute', got {spec!r}")
    module_path, attribute = spec.rsplit(":", 1)
    if "" not in sys.path and "." not in sys.path:
        sys.path.insert(0, "")
    try:
        module = importlib.import_module(module_path)
    except ImportError as exc:
        raise ValueError(f"could not import module {module_path!r}: {exc}") from exc
    try:
        return getattr(module, attribute)
    except AttributeError as exc:
        raise ValueError(f"module {module_path!r} has no attribute {attribute!r}") from exc


def _print_table(rows) -> None:
    if not rows:
        print("(no rows)")
        return
    columns = list(rows[0].keys())
    cells = [["" if c not in row else str(row[c]) for c in columns] for row in rows]
    widths = [max([len(str(c))] + [len(r[i]) for r in cells]) for i, c in enumerate(columns)]
    print("  ".join(str(c).ljust(w) for c, w in zip(columns, widths)))
    print("  ".join("-" * w for w in widths))
    for r in cells:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)))


def build_arg_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m dovra_duckdb.nlq",
                                     description="Answer a natural-language question against a lumo Model.")
    commands = parser.add_subparsers(dest="command", required=True)
    ask = commands.add_parser("ask", help="Answer a natural-language question.")
    ask.add_argument("question", help="The natural-language question to answer.")
    ask.add_argument("--model", required=True, metavar="MODULE:ATTR",
                     help="module:attribute resolving to your lumo Model instance.")
    ask.add_argument("--generate-fn", default=None, metavar="MODULE:ATTR",
                     help="module:attribute resolving to a custom str->str generate_fn. Defaults to the built-in "
                          "Anthropic adapter (reads ANTHROPIC_API_KEY from the environment) if omitted.")
    ask.add_argument("--llm-model", default="claude-sonnet-5",
                     help="Model name for the built-in Anthropic adapter (ignored if --generate-fn is given). "
                          "Default: claude-sonnet-5.")
    ask.add_argument("--corpus", default=None, metavar="PATH",
                     help="Path to a few-shot corpus JSON file, e.g. examples/nlq/corpus.json.")
    ask.add_argument("--corpus-base-dir", default=None, metavar="PATH",
                     help="Directory each corpus entry's source path is relative to (required if --corpus is given "
                          "-- never guessed, since a wrong guess would silently ground the prompt in the wrong "
                          "files).")
    ask.add_argument("--suites", default=None, metavar="A,B,C",
                     help="Comma-separated corpus suites to restrict examples to, e.g. tpch,ldbc.")
    ask.add_argument("--k-examples", type=int, default=6, help="Number of few-shot examples to include. Default: 6.")
    ask.add_argument("--retrieval-method", default="lexical", choices=["lexical", "embeddings"])
    ask.add_argument("--embedding-model", default="all-MiniLM-L6-v2",
                     help="Only used with --retrieval-method embeddings.")
    ask.add_argument("--max-retries", type=int, default=2,
                     help="Corrective retries after a failed attempt. Default: 2.")
    ask.add_argument("--timeout-seconds", type=float, default=None,
                     help="Execution timeout. Default: 30s in either mode (in-process is a best-effort signal-based "
                          "alarm; --db-path mode is a hard subprocess kill).")
    ask.add_argument("--db-path", default=None, metavar="PATH",
                     help="Enable subprocess-isolated execution (see the user guide's own section on this): path to "
                          "the Model's on-disk database file. Requires --rebuild-model-fn too.")
    ask.add_argument("--rebuild-model-fn", default=None, metavar="MODULE:ATTR",
                     help="module:attribute resolving to a rebuild_model_fn (a plain module-level function: "
                          "connection -> Model). Required together with --db-path.")
    ask.add_argument("--graphs", default=None, metavar="MODULE:ATTR",
                     help="module:attribute resolving to an already-built {name: Graph} dict to make available to "
                          "generated code.")
    ask.add_argument("--rebuild-graphs-fn", default=None, metavar="MODULE:ATTR",
                     help="module:attribute resolving to a rebuild_graphs_fn (Model -> {name: Graph}), used instead "
                          "of --graphs when --db-path is also given (a Graph built in this process can't be reused "
                          "inside the isolated child process).")
    ask.add_argument("--format", default="json", choices=["json", "table"],
                     help="Output format for the result. Default: json.")
    ask.add_argument("--show-code", action="store_true",
                     help="Also print the generated Dovra code (to stderr) before the result.")
    return parser


def _error(text):
    print("error: " + text, file=sys.stderr)


def main(argv=None) -> int:
    args = build_arg_parser().parse_args(argv)
    # Standard output carries the result alone: whatever the user's modules print while they load (the
    # extension loader's lines, say) goes to standard error with the other diagnostics.
    with contextlib.redirect_stdout(sys.stderr):
        outcome = _answer(args)
    if isinstance(outcome, int):
        return outcome
    if args.format == "table":
        _print_table(outcome.result)
    else:
        print(json.dumps(outcome.result, indent=2, default=str))
    return 0


def _answer(args):
    """The outcome of the pipeline, or the exit status of a failure."""
    from .corpus import load_corpus
    from .pipeline import NLQGenerationError, answer_question

    try:
        model = _resolve(args.model)
    except ValueError as exc:
        _error(f"could not resolve --model {args.model!r}: {exc}")
        return 2
    if args.generate_fn:
        try:
            generate_fn = _resolve(args.generate_fn)
        except ValueError as exc:
            _error(f"could not resolve --generate-fn {args.generate_fn!r}: {exc}")
            return 2
    else:
        try:
            from .llm import anthropic_generate_fn

            generate_fn = anthropic_generate_fn(model=args.llm_model)
        except ImportError as exc:
            _error(str(exc))
            return 2
    corpus = None
    if args.corpus:
        if not args.corpus_base_dir:
            _error("--corpus-base-dir is required when --corpus is given")
            return 2
        corpus = load_corpus(args.corpus)
    suites = args.suites.split(",") if args.suites else None
    resolved = {}
    for option in ("rebuild_model_fn", "graphs", "rebuild_graphs_fn"):
        spec = getattr(args, option)
        try:
            resolved[option] = _resolve(spec) if spec else None
        except ValueError as exc:
            _error(str(exc))
            return 2
    if args.db_path and resolved["rebuild_model_fn"] is None:
        _error("--rebuild-model-fn is required when --db-path is given")
        return 2
    try:
        outcome = answer_question(
            model, args.question, generate_fn, corpus=corpus, base_dir=args.corpus_base_dir,
            k_examples=args.k_examples, suites=suites, retrieval_method=args.retrieval_method,
            embedding_model=args.embedding_model, max_retries=args.max_retries, timeout_seconds=args.timeout_seconds,
            db_path=args.db_path, rebuild_model_fn=resolved["rebuild_model_fn"], graphs=resolved["graphs"],
            rebuild_graphs_fn=resolved["rebuild_graphs_fn"])
    except NLQGenerationError as exc:
        _error(str(exc))
        if exc.last_code:
            print("--- last generated code ---", file=sys.stderr)
            print(exc.last_code, file=sys.stderr)
        return 1
    if args.show_code:
        print(f"# attempts: {outcome.attempts}", file=sys.stderr)
        print(outcome.code, file=sys.stderr)
    return outcome
