#!/usr/bin/perl
# Writes a small MaxMind-format database for the geolocation tests.
#   write_mmdb.pl OUT.mmdb < layout.json
# layout: {"ip_version": 4|6, "type": "...", "types": {"key": "utf8_string"|"uint32"|"map"},
#        "rows": [{"network": "192.0.2.0/24", "data": {...}}]}
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: write_mmdb.pl OUT.mmdb < layout.json\n";
my $layout = decode_json(do { local $/; <STDIN> });
my %types = %{ $layout->{types} || {} };
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version              => $layout->{ip_version} || 6,
    record_size             => 28,
    database_type           => $layout->{type} || 'Test',
    languages               => ['en'],
    description             => { en => 'geolocation test database' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4      => ($layout->{ip_version} || 6) == 6 ? 1 : 0,
    map_key_type_callback   => sub { $types{ $_[0] } || 'utf8_string' },
);
$tree->insert_network($_->{network}, $_->{data}) for @{ $layout->{rows} };
my $tmp = "$out.part";
open my $fh, '>:raw', $tmp or die "$tmp: $!\n";
$tree->write_tree($fh);
close $fh or die "$tmp: $!\n";
rename $tmp, $out or die "$out: $!\n";
