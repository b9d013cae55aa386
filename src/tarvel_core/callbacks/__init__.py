"""API-server connector and optimisation callbacks."""
