// Stand-in when the charting library is not installed: the page shows its tables only.
