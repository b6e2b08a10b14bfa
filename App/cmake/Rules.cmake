# Rules area of the application.
