"""The hosted Anthropic Messages API as a generate function (prompt text to reply text)."""


class AnthropicGenerationError(Exception):
    """The reply was refused or cut off, so it carries no usable code."""

    def __init__(self, message, stop_reason=None, stop_details=None, partial_text=""):
        super().__init__(message)
        self.stop_reason = stop_reason
        self.stop_details = stop_details
        self.partial_text = partial_text


def anthropic_generate_fn(model="claude-sonnet-5", api_key=None, max_tokens=8000):
    """A generate function over one Anthropic client; the key comes from the argument or the client's own
    configuration (ANTHROPIC_API_KEY)."""
    try:
        import anthropic
    except ImportError as exc:
        raise ImportError("anthropic_generate_fn requires the 'anthropic' package. Install it with "
                          "`pip install dovra-duckdb[nlq]` or `pip install anthropic`.") from exc
    client = anthropic.Anthropic(api_key=api_key) if api_key else anthropic.Anthropic()

    def generate(prompt):
        reply = client.messages.create(model=model, max_tokens=max_tokens,
                                       messages=[{"role": "user", "content": prompt}])
        text = "".join(block.text for block in reply.content if getattr(block, "type", None) == "text")
        if reply.stop_reason == "refusal":
            raise AnthropicGenerationError("the model declined to answer this question", stop_reason=reply.stop_reason,
                                           stop_details=getattr(reply, "stop_details", None), partial_text=text)
        if reply.stop_reason == "max_tokens":
            raise AnthropicGenerationError(
                f"the generated query hit the {max_tokens}-token cap before it was complete -- try a higher "
                "max_tokens, or a simpler/narrower question", stop_reason=reply.stop_reason, partial_text=text)
        return text

    return generate
