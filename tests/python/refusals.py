"""Reading a step-limit refusal: the step its message names as the largest that passes."""
import re


def named_step(error):
    """The tau of "(tau <= <step> passes)" in a CflViolated refusal (the exception or its text)."""
    return float(re.search(r"tau <= (\S+) passes", str(error)).group(1))
