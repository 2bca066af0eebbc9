# Included by CTest after the discovered cases of tests_net (see CMakeLists.txt).
set_tests_properties(StreamLogMemory.AHostHoldsAboutWhatItsBudgetCounts StreamLogMemory.TinyChunksCostAboutTheirRecords
                     NodeStreamMemory.IdleOpenStreamsHoldNoReadBuffer NodeStreamMemory.AHostKeepsItsNewestFinishedStreams
                     NodeStreamMemory.StreamsLeftOpenCostTheNodeAboutTheirBytes
                     NodeClients.ASubscribeFromAGoneSeqGetsTheKeptChunksThenTheEnd PROPERTIES RUN_SERIAL TRUE)
