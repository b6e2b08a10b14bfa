# Settings area of the application.
