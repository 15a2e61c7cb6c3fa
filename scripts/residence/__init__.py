"""Residence measurement of scripts/bench --residence: kernel-stamped frames on lo.

capture.py runs tcpdump around one bench run, pcap_streams.py reassembles its TCP byte
streams, frames.py cuts and decodes the two protocols' frames, matching.py pairs the
frames of each order and times the process under test, plot.py draws the CDFs.
Everything but plot.py is the Python standard library.
"""
