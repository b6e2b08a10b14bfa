# Prompt area of the application.
