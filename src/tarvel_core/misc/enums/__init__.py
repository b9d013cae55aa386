"""Status and procedure enumerations."""
