"""Build hook: the wheel carries lumo and the tabfm stand-in, DuckDB extensions compiled for this platform and the
pinned DuckDB version, so it is tagged for the platform it was built on rather than as pure Python. The extensions
do not link Python, so any Python 3 that the project supports (requires-python) can install it."""
from setuptools import setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools older than 70.1 keeps the command in the wheel package
    from wheel.bdist_wheel import bdist_wheel


class PlatformWheel(bdist_wheel):
    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        _python, _abi, platform = super().get_tag()
        return "py3", "none", platform


setup(cmdclass={"bdist_wheel": PlatformWheel})
