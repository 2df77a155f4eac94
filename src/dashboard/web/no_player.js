/* The asciinema player is not installed (npm ci in src/dashboard/web): the replay page says so. */
