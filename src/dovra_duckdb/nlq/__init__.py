"""Answering plain-language questions about a model with code a language model writes, validated and sandboxed."""
from .corpus import load_corpus, select_few_shot_examples
from .pipeline import NLQGenerationError, NLQResult, answer_question, build_prompt
from .sandbox import (SandboxExecutionError, SandboxViolation, execute_dovra_code, execute_dovra_code_isolated,
                      validate_generated_code)
from .schema import serialize_model_schema

__all__ = [
    "answer_question", "NLQResult", "NLQGenerationError", "build_prompt", "load_corpus", "select_few_shot_examples",
    "serialize_model_schema", "validate_generated_code", "execute_dovra_code", "execute_dovra_code_isolated",
    "SandboxViolation", "SandboxExecutionError",
]
