"""Third-party libraries reached under a name of our own."""
import diskcache

__all__ = ["diskcache"]
