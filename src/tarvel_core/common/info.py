"""Application identity."""

APP_NAME = "tarvel"
