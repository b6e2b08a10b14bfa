# Shell area of the application.
